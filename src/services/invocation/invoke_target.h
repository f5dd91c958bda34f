#pragma once
// What an invocation target names: the node hint, the ability and the function to run.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

struct ResolvedTarget {
  // Empty lets placement choose.
  std::string node_id;
  std::string ability_name;
  std::string function_name;
};

// An ability target: its own ability and function names over the target's ability and the
// request's function. No typed target: the target's node and ability, the request's function
// or else the target's. Tool and skill targets are resolved through their descriptors; one that
// names nothing known is refused with QUOR_MCP_TOOL_NOT_FOUND / QUOR_A2A_SKILL_NOT_FOUND.
std::variant<ResolvedTarget, v1::Error> resolve_invoke_target(const RuntimeContext& ctx,
                                                              const v1::InvocationTarget* target,
                                                              std::string_view function_name,
                                                              std::string_view tenant);

}  // namespace invocation
}  // namespace quor::runtime
