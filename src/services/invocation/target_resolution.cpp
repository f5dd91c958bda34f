/*
 * Turns an invocation target into one node, ability, function and target key, chosen by the
 * target's typed form. Tool and skill targets are looked up in capability state and fail with a
 * not-found code and message when absent. Ability and untyped targets are built straight from the
 * request's fields with no lookup, so they never fail here.
 */
#include "services/invocation/target_resolution.h"

#include <utility>

#include "services/capability/tool_lookup.h"
#include "services/common/errors.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

ExecutionTarget new_execution_target(std::string node_id, std::string ability_name,
                                     std::string function_name) {
  ExecutionTarget target;
  // Built before the names are moved. Example: ability "img" and function "resize" give
  // "ability:img/resize".
  target.target_key = "ability:" + ability_name + "/" + function_name;
  target.node_id = std::move(node_id);
  target.ability_name = std::move(ability_name);
  target.function_name = std::move(function_name);
  return target;
}

Resolution resolve_mcp_tool_target(const RuntimeContext& ctx, const std::string& tool_name,
                                   const std::string& node_filter, const std::string& tenant) {
  auto match = capability::find_mcp_tool(ctx, tool_name, node_filter, tenant);
  if (!match)
    return ResolutionFailure{"QUOR_MCP_TOOL_NOT_FOUND", "MCP tool not found: " + tool_name};
  ExecutionTarget target;
  target.node_id = std::move(match->install.node_id);
  // The install's first function, or, with no function names, the ability name plus ".mcp".
  // Example: ability "search" gives "search.mcp".
  target.function_name = match->install.function_names.empty()
                             ? match->install.ability_name + ".mcp"
                             : match->install.function_names.front();
  // Moved only after its use in the fallback function name above.
  target.ability_name = std::move(match->install.ability_name);
  target.target_key = "mcp:" + tool_name;
  return target;
}

Resolution resolve_a2a_skill_target(const RuntimeContext& ctx, const std::string& agent_id,
                                    const std::string& skill_id, const std::string& tenant) {
  auto match = capability::a2a_skill_descriptor(*ctx.state, agent_id, skill_id, tenant);
  if (!match) {
    return ResolutionFailure{"QUOR_A2A_SKILL_NOT_FOUND",
                             "A2A skill not found: skill_id=" + skill_id + ", agent=" + agent_id};
  }
  ExecutionTarget target;
  // The node is the agent id itself; the lookup supplies only the ability and the skill.
  target.node_id = agent_id;
  target.ability_name = std::move(match->ability_name);
  target.function_name = "a2a." + match->skill.skill_id();
  target.target_key = "a2a:" + match->skill.skill_id();
  return target;
}

Resolution resolve_invocation_target(const RuntimeContext& ctx, const v1::InvocationTarget& target,
                                     const std::string& function_name, const std::string& tenant) {
  switch (target.typed_target_case()) {
    case v1::InvocationTarget::kMcpTool:
      return resolve_mcp_tool_target(ctx, target.mcp_tool().tool_name(), target.node_id(), tenant);
    case v1::InvocationTarget::kA2ASkill:
      return resolve_a2a_skill_target(ctx, target.a2a_skill().target_agent_id(),
                                      target.a2a_skill().skill_id(), tenant);
    case v1::InvocationTarget::kAbility: {
      const v1::AbilityTarget& ability = target.ability();
      // The ability target's own names win; an empty one falls back to the target's ability name
      // or the request's function name.
      return new_execution_target(
          target.node_id(),
          ability.ability_name().empty() ? target.ability_name() : ability.ability_name(),
          ability.function_name().empty() ? function_name : ability.function_name());
    }
    case v1::InvocationTarget::TYPED_TARGET_NOT_SET:
      break;
  }
  // With no typed form, the request's function name wins over the target's, the reverse of the
  // ability case above.
  return new_execution_target(target.node_id(), target.ability_name(),
                              function_name.empty() ? target.function_name() : function_name);
}

v1::Error resolution_error(const ResolutionFailure& failure) {
  return error_new(failure.code, failure.message, false);
}

}  // namespace quor::runtime::invocation
