#pragma once
// What the Policy service's handlers share: the tenant of a registered node and the emptying of
// the evaluation cache.

#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

struct RuntimeState;

namespace policy {

struct PolicyState;

inline constexpr std::string_view kPolicyLogTarget = "quor_runtime::services::policy";

// The node's tenant, or nothing when the node is not registered.
std::optional<std::string> registered_node_tenant(const RuntimeState& state,
                                                  const std::string& node_id);

// Removes every cached verdict, counts the clear and logs `what` at debug level with the number
// of entries removed.
void clear_eval_cache(PolicyState& st, std::string_view what);

}  // namespace policy
}  // namespace quor::runtime
