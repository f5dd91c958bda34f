#pragma once
// Invocation records for tests, put straight into the registry with the fields named at the call
// site:
//   put_invocation(st, {.id = "a", .tenant = "acme", .node = "n1", .state = kInvocationRunning});

#include <cstdint>
#include <string>
#include <utility>

#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::testing {

// The fields tests set; anything left out keeps the record's default.
struct InvocationSpec {
  std::string id{};
  std::string request_id{};
  std::string tenant{};
  std::string node{};
  std::string function{};
  std::int32_t state = 0;
  std::int64_t created_at_unix_ms = 0;
};

inline runtime::InvocationRecord invocation_record(const InvocationSpec& spec) {
  runtime::InvocationRecord r;
  r.invocation_id = spec.id;
  r.request_id = spec.request_id;
  r.tenant_id = spec.tenant;
  r.node_id = spec.node;
  r.function_name = spec.function;
  r.state = spec.state;
  r.created_at_unix_ms = spec.created_at_unix_ms;
  return r;
}

inline void put_invocation(runtime::RuntimeState& st, const InvocationSpec& spec) {
  st.invocation->invocations.insert_or_assign(spec.id, invocation_record(spec));
}

}  // namespace quor::testing
