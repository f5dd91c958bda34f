// The invocation sweeper: finished invocations past their retention leave the registry with
// their idempotency entries and request index entries; rate windows whose period has passed
// without a call are dropped.

#include "services/invocation/invocation_sweep.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "services/admission/rate_limiter.h"
#include "services/invocation/idempotency_slots.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

void invocation_pass(const RuntimeConfig& config, InvocationState& st, std::int64_t now) {
  const std::int64_t retention =
      std::max<std::int64_t>({config.invocation_retention_ms, config.idempotency_window_ms, 1});
  auto qualifies = [&](const InvocationRecord& r) {
    const std::int64_t finished =
        r.completed_at_unix_ms > 0 ? r.completed_at_unix_ms : r.created_at_unix_ms;
    return is_terminal_invocation_state(r.state) && saturating_sub(now, finished) >= retention;
  };

  std::vector<std::pair<std::string, std::string>> candidates;
  st.invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (qualifies(r)) candidates.emplace_back(r.invocation_id, r.idempotency_slot_key);
  });

  std::unordered_set<std::string> removed;
  for (const auto& [id, slot] : candidates) {
    auto record = st.invocations.erase(id);
    if (!record) continue;
    if (!qualifies(*record)) {
      // Changed between the scan and the removal: keep it.
      st.invocations.try_insert(id, std::move(*record));
      continue;
    }
    removed.insert(id);
    const std::string& key = record->idempotency_slot_key;
    if (!key.empty()) {
      idempotency_index_remove_if(st, key, id);
      idempotency_fingerprint_remove_if(st, key, id);
      idempotency_inflight_remove_if(st, key, id);
      idempotency_inflight_key_remove_if(st, key, id);
    }
  }
  if (!removed.empty()) {
    st.request_index.remove_where([&](const RequestIndexKey&, const std::string& target) {
      return removed.contains(target);
    });
  }
  // Principals are the callers' own texts: without this the map keeps every pair ever seen.
  if (const std::size_t windows = admission::drop_ended_rate_windows(config, st, now)) {
    QUOR_LOG_DEBUG("quor_runtime::runtime::sweep", "invocation sweeper: dropped ended rate windows",
                   {{"removed", std::to_string(windows)}});
  }
}

PeriodicTask invocation_sweeper(const RuntimeContext& ctx) {
  return {std::max<std::int64_t>(ctx.state->config.invocation_sweep_interval_ms, 1000),
          "quor_runtime::runtime::sweep", "invocation sweeper: shutdown requested",
          [ctx]() -> asio::awaitable<void> {
            invocation_pass(ctx.state->config, *ctx.state->invocation, ctx.clock->now_unix_ms());
            co_return;
          }};
}

}  // namespace quor::runtime::invocation
