// The mission sweeper: terminal missions past their retention leave the registry.

#include "services/mission/mission_sweep.h"

#include <algorithm>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

// Serves both as the log target and as the periodic task's name.
constexpr std::string_view kSweepTarget = "quor_runtime::runtime::sweep";

}  // namespace

// Collects ids in a read-only pass, then erases them afterwards, so nothing is removed while the
// map is being iterated. A mission that never finished is timed from its creation. For example,
// with retention 60000, finished 1000 and now 61000, the gap of 60000 meets the limit and the
// mission is removed.
std::size_t mission_pass(const RuntimeConfig& config, MissionState& st, std::int64_t now) {
  const std::int64_t retention = config.mission_retention_ms;
  std::vector<std::string> ids;
  st.missions.for_each_read([&](const std::string&, const Mission& m) {
    const std::int64_t finished =
        m.finished_at_unix_ms > 0 ? m.finished_at_unix_ms : m.created_at_unix_ms;
    // saturating_sub keeps a finish time in the future, or an extreme value, from overflowing the
    // gap.
    if (mission_terminal(m.state) && saturating_sub(now, finished) >= retention) {
      ids.push_back(m.mission_id);
    }
  });
  for (const auto& id : ids) st.missions.erase(id);
  if (!ids.empty()) {
    QUOR_LOG_DEBUG(kSweepTarget, "mission sweeper: removed terminal missions",
                   {{"removed", std::to_string(ids.size())}});
  }
  return ids.size();
}

PeriodicTask mission_sweeper(const RuntimeContext& ctx) {
  // The interval is floored at one second; a configured 0 or 500 runs every 1000 ms.
  return {std::max<std::int64_t>(ctx.state->config.mission_sweep_interval_ms, 1000),
          std::string(kSweepTarget), "mission sweeper: shutdown requested",
          [ctx]() -> asio::awaitable<void> {
            mission_pass(ctx.state->config, *ctx.state->mission, ctx.clock->now_unix_ms());
            co_return;
          }};
}

}  // namespace quor::runtime::mission
