#pragma once
// Circuit breakers for tests, put straight into the registry under the key a node's circuit for
// one ability has ("node\x1fability"), with the other fields named at the call site:
//   put_circuit(st, "n1", "cam", {.state = 2, .failure_count = 5});

#include <cstdint>
#include <string>
#include <utility>

#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::testing {

// The counters of a circuit; the defaults are a closed circuit that never failed.
struct CircuitSpec {
  std::int64_t last_failure_unix_ms = 0;
  std::int64_t state_changed_at_unix_ms = 0;
  std::uint32_t state = 1;
  std::uint32_t failure_count = 0;
  std::uint32_t success_count = 0;
};

inline void put_circuit(runtime::RuntimeState& st, const std::string& node,
                        const std::string& ability, const CircuitSpec& spec = {}) {
  runtime::CircuitState c;
  c.key = node + '\x1f' + ability;
  c.node_id = node;
  c.last_failure_unix_ms = spec.last_failure_unix_ms;
  c.state_changed_at_unix_ms = spec.state_changed_at_unix_ms;
  c.state = spec.state;
  c.failure_count = spec.failure_count;
  c.success_count = spec.success_count;
  std::string key = c.key;
  st.invocation->circuits.insert_or_assign(std::move(key), std::move(c));
}

}  // namespace quor::testing
