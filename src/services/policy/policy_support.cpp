/*
 * Looks up a node's tenant in the control plane's node registry, reading the entry under its read
 * lock. Also empties the policy evaluation cache and keeps the cache's running size and clear
 * counters in step with what was removed.
 */
#include "services/policy/policy_support.h"

#include "quor/console_logger.h"
#include "services/control_plane/control_plane_state.h"
#include "services/policy/policy_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::policy {

std::optional<std::string> registered_node_tenant(const RuntimeState& state,
                                                  const std::string& node_id) {
  return state.control_plane->nodes.with_entry_read(
      node_id, [](const NodeRecord* r) -> std::optional<std::string> {
        if (r == nullptr) return std::nullopt;
        return r->node.tenant_id();
      });
}

void clear_eval_cache(PolicyState& st, std::string_view what) {
  // The number of entries removed is subtracted from eval_cache_size, so the capacity check keeps
  // tracking the real number of entries.
  const std::size_t evicted =
      st.eval_cache.remove_where([](const auto&, const auto&) { return true; });
  st.eval_cache_size.fetch_sub(static_cast<std::int64_t>(evicted), std::memory_order_relaxed);
  st.eval_cache_clears.fetch_add(1, std::memory_order_relaxed);
  QUOR_LOG_DEBUG(kPolicyLogTarget, what, {{"evicted", std::to_string(evicted)}});
}

}  // namespace quor::runtime::policy
