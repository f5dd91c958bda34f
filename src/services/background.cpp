/*
 * Builds the periodic tasks of the control-plane, invocation, voice, federation, mission and
 * stream sweepers, in that order, each made from the same runtime context.
 */
#include "services/background.h"

#include "services/control_plane/heartbeat_sweep.h"
#include "services/federation/member_registry.h"
#include "services/invocation/invocation_sweep.h"
#include "services/mission/mission_sweep.h"
#include "services/stream/stream_sweep.h"
#include "services/voice/transport_sweeper.h"
#include "state/runtime_state.h"

namespace quor::runtime {

// Every call builds new task objects; the returned vector holds one task per service listed.
std::vector<PeriodicTask> background_tasks(const RuntimeContext& ctx) {
  std::vector<PeriodicTask> tasks;
  tasks.push_back(control_plane::heartbeat_sweeper(ctx));
  tasks.push_back(invocation::invocation_sweeper(ctx));
  tasks.push_back(voice::transport_sweeper(ctx));
  tasks.push_back(federation::federation_sweeper(ctx));
  tasks.push_back(mission::mission_sweeper(ctx));
  tasks.push_back(stream::stream_sweeper(ctx));
  return tasks;
}

}  // namespace quor::runtime
