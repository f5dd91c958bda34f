#pragma once
// What an invocation runs: its target (an ability function named directly, a tool, or an agent's
// skill) turned into one execution target.

#include <string>
#include <variant>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

struct ExecutionTarget {
  std::string node_id;
  std::string ability_name;
  std::string function_name;
  // "ability:<ability>/<function>", "mcp:<tool>" or "a2a:<skill id>".
  std::string target_key;
};

struct ResolutionFailure {
  std::string code;
  std::string message;
};

using Resolution = std::variant<ExecutionTarget, ResolutionFailure>;

// By the target's typed form: a tool, a skill, an ability target, or (unset) the target's own
// fields. `function_name` is the request's own function name; `tenant` may be empty.
Resolution resolve_invocation_target(const RuntimeContext& ctx, const v1::InvocationTarget& target,
                                     const std::string& function_name, const std::string& tenant);

// The tool's install: its node, its capability and its first function (or "<capability>.mcp").
Resolution resolve_mcp_tool_target(const RuntimeContext& ctx, const std::string& tool_name,
                                   const std::string& node_filter, const std::string& tenant);

// The agent's node, the skill's capability and the function "a2a.<skill id>".
Resolution resolve_a2a_skill_target(const RuntimeContext& ctx, const std::string& agent_id,
                                    const std::string& skill_id, const std::string& tenant);

ExecutionTarget new_execution_target(std::string node_id, std::string ability_name,
                                     std::string function_name);

// The failure as an error record, not retryable.
v1::Error resolution_error(const ResolutionFailure& failure);

}  // namespace invocation
}  // namespace quor::runtime
