#pragma once
// Node placement: which registered node runs a call, and why. Only reads the registries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quor/v1/common.pb.h"
#include "quor/v1/control.pb.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

struct PlacementRequest {
  // Empty lets placement choose among all nodes.
  std::string node_id{};
  // Empty disables the tenant filter.
  std::string tenant_id{};
  std::string ability_name{};
  std::string function_name{};
  std::vector<std::string> required_tags{};
  std::int32_t min_trust_level = 2;
  // 1 to 5; any other value counts as 3.
  std::int32_t strategy = 3;
};

struct PlacementDecision {
  v1::NodeDescriptor node;
  std::string node_id;
  v1::SchedulingScore score;
  std::string scheduling_reason;
};

// Nothing when no node may take the call.
std::optional<PlacementDecision> select_node(const RuntimeState& state,
                                             const PlacementRequest& request);

// True when the install index has no entry for (node, ability), or when one of the installs it
// lists is activated.
bool is_capability_active_on_node(const RuntimeState& state, const std::string& node_id,
                                  const std::string& ability_name);

}  // namespace quor::runtime::control_plane
