#include "services/background.h"

#include <algorithm>

#include "services/control_plane/heartbeat_sweep.h"
#include "services/invocation/invocation_sweep.h"
#include "services/mission/mission_sweep.h"
#include "services/voice/transport_sweeper.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

// The federation member sweeper runs from start-up so that its shutdown is ordered like the
// others'; its pass has nothing to sweep until that service keeps records.
asio::awaitable<void> nothing_to_sweep() { co_return; }

}  // namespace

std::vector<PeriodicTask> background_tasks(const RuntimeContext& ctx) {
  std::vector<PeriodicTask> tasks;
  tasks.push_back(control_plane::heartbeat_sweeper(ctx));
  tasks.push_back(invocation::invocation_sweeper(ctx));
  tasks.push_back(voice::transport_sweeper(ctx));
  tasks.push_back({std::max<std::int64_t>(ctx.state->config.federation_heartbeat_interval_ms, 1000),
                   "quor_runtime::runtime::federation", "federation sweeper: shutdown requested",
                   nothing_to_sweep});
  tasks.push_back(mission::mission_sweeper(ctx));
  return tasks;
}

}  // namespace quor::runtime
