#pragma once
// Node registry entries for tests, put straight into the registry. Fields are named at the call
// site, so a test shows which of them it relies on:
//   put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/control.pb.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::testing {

// The descriptor fields tests set; anything left out keeps its protobuf default.
struct NodeSpec {
  std::string id{};
  std::string tenant{};
  std::int32_t state = 0;
  std::int32_t trust = 0;
  std::string owner{};
  std::vector<std::string> abilities{};
};

inline v1::NodeDescriptor node_descriptor(const NodeSpec& spec) {
  v1::NodeDescriptor n;
  n.set_node_id(spec.id);
  n.set_tenant_id(spec.tenant);
  n.set_state(spec.state);
  n.set_trust_level(spec.trust);
  n.set_owner_id(spec.owner);
  for (const auto& ability : spec.abilities) n.add_abilities(ability);
  return n;
}

inline runtime::NodeRecord node_record(const NodeSpec& spec) {
  runtime::NodeRecord r;
  r.node = node_descriptor(spec);
  return r;
}

// Puts `record` into the node registry under its node id, replacing any entry there.
inline void put_node(runtime::RuntimeState& st, runtime::NodeRecord record) {
  std::string id = record.node.node_id();
  st.control_plane->nodes.insert_or_assign(std::move(id), std::move(record));
}

inline void put_node(runtime::RuntimeState& st, v1::NodeDescriptor node) {
  runtime::NodeRecord r;
  r.node = std::move(node);
  put_node(st, std::move(r));
}

inline void put_node(runtime::RuntimeState& st, const NodeSpec& spec) {
  put_node(st, node_record(spec));
}

}  // namespace quor::testing
