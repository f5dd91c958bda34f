#pragma once
// The nodes and abilities federation members report, as the federation tests build them.

#include <cstdint>
#include <string>
#include <vector>

#include "quor/v1/federation.pb.h"

namespace quor::testing {

// The clock of every federation test's state.
inline constexpr std::int64_t kFedNow = 1'700'000'000'000;

inline v1::NodeDescriptor fed_node(const std::string& id, const std::string& tenant = "acme") {
  v1::NodeDescriptor node;
  node.set_node_id(id);
  node.set_tenant_id(tenant);
  node.set_state(3);
  return node;
}

inline v1::FederatedAbilitySummary fed_ability(const std::string& name, const std::string& node_id,
                                               std::vector<std::string> tools = {}) {
  v1::FederatedAbilitySummary ability;
  ability.set_ability_name(name);
  ability.set_node_id(node_id);
  ability.set_version("1.0.0");
  for (auto& tool : tools) ability.add_mcp_tools()->set_tool_name(tool);
  return ability;
}

}  // namespace quor::testing
