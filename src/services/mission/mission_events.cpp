#include "services/mission/mission_events.h"

#include <utility>

#include "quor/console_logger.h"
#include "quor/v1/mission.pb.h"
#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "services/common/errors.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

std::string_view mission_state_name(std::int32_t state) {
  switch (state) {
    case kMissionDispatching:
      return "Dispatching";
    case kMissionRunning:
      return "Running";
    case kMissionPartial:
      return "Partial";
    case kMissionCompleted:
      return "Completed";
    case kMissionAborted:
      return "Aborted";
    case kMissionCancelled:
      return "Cancelled";
    case kMissionRolledBack:
      return "RolledBack";
    default:
      // Planned has no display text; no message names it.
      return "";
  }
}

std::string_view step_state_name(std::int32_t state) {
  switch (state) {
    case kStepPending:
      return "Pending";
    case kStepRunning:
      return "Running";
    case kStepCompleted:
      return "Completed";
    case kStepFailed:
      return "Failed";
    case kStepCancelled:
      return "Cancelled";
    case kStepSkipped:
      return "Skipped";
    default:
      return "Unknown";
  }
}

v1::Error error_from_string(std::string_view code, std::string message) {
  return error_new(code, std::move(message), false);
}

v1::Error invalid_state(std::string message) {
  return error_from_string(kCodeMissionInvalidState, std::move(message));
}

void publish_mission_event(const RuntimeContext& ctx, const MissionEventArgs& args) {
  v1::WatchMissionResponse event;
  event.set_event_id(new_prefixed_id("mission_evt"));
  event.set_mission_id(std::string(args.mission_id));
  event.set_kind(args.event_type);
  event.set_step_id(std::string(args.step_id));
  event.set_mission_state(args.mission_state);
  event.set_step_state(args.step_state);
  event.set_message(std::string(args.message));
  event.set_timestamp_unix_ms(args.timestamp_unix_ms ? *args.timestamp_unix_ms
                                                     : ctx.clock->now_unix_ms());
  MissionState& st = *ctx.state->mission;
  if (st.events->send(std::move(event)) > 0) return;
  const std::uint64_t before = st.events_dropped.fetch_add(1, std::memory_order_relaxed);
  if (before == 0) {
    QUOR_LOG_WARN(kControlLogTarget,
                  "broadcast: mission_tx send dropped: first message dropped (no subscribers)",
                  {{"event_type", std::to_string(args.event_type)}});
  } else if (before % 100 == 0) {
    QUOR_LOG_DEBUG(kControlLogTarget, "broadcast: mission_tx send dropped (no receivers)",
                   {{"event_type", std::to_string(args.event_type)},
                    {"total_dropped", std::to_string(before + 1)}});
  }
}

v1::Error mission_not_found() {
  return error_new(kCodeMissionNotFound, "mission not found", false);
}

}  // namespace quor::runtime::mission
