#pragma once
// Finding what an activated install exposes: a tool by name (with the built-in "session_bridge"
// tool every placeable node offers) and a skill by agent (node) and skill id. Both read the
// installs, nodes and packages registries and return copies; nothing is written or logged.

#include <optional>
#include <string>
#include <vector>

#include "quor/v1/control.pb.h"
#include "quor/v1/interop.pb.h"
#include "services/capability/capability_state.h"

namespace quor::runtime {

struct RuntimeContext;
struct RuntimeState;

namespace capability {

struct McpToolMatch {
  v1::McpToolSpec tool;
  CapabilityInstall install;
  capability::CapabilityPackage package;
};

struct A2aSkillMatch {
  v1::A2aSkillSpec skill;
  // The capability name of the install that exposes the skill.
  std::string ability_name;
};

// True when the node is registered, online and in probation or healthy.
bool node_placeable(const RuntimeState& state, const std::string& node_id);

// The activated installs (state 6), copied; with a non-empty `tenant` or `node_id` only those of
// that tenant or on that node. The registry is read one shard at a time.
std::vector<CapabilityInstall> activated_installs(const RuntimeState& state,
                                                  const std::string& tenant,
                                                  const std::string& node_id);

// The first activated install on a placeable node (of `tenant` and on `node_filter`, each when
// not empty) whose package lists a tool named `tool_name`; failing that, the built-in
// "session_bridge" tool of the node `node_filter` names.
std::optional<McpToolMatch> find_mcp_tool(const RuntimeContext& ctx, const std::string& tool_name,
                                          const std::string& node_filter,
                                          const std::string& tenant);

// The first skill of the activated installs on `node_id` whose id is `skill_id` (any skill when
// empty). The node must be placeable and, when `tenant` is not empty, belong to it, as must the
// install.
std::optional<A2aSkillMatch> a2a_skill_descriptor(const RuntimeState& state,
                                                  const std::string& node_id,
                                                  const std::string& skill_id,
                                                  const std::string& tenant);

}  // namespace capability
}  // namespace quor::runtime
