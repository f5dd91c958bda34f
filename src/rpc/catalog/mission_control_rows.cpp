// The rows of quor.v1.MissionControl, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/mission.pb.h"
#include "rpc/catalog/services.h"
#include "services/mission/mission_controls.h"
#include "services/mission/mission_create.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_queries.h"
#include "services/mission/mission_watch.h"

namespace quor::runtime::rpc::catalog {

// Builds the same twelve MissionControl rows, each now wired to a handler from the mission service
// headers. Per handler.h, the eleven unary handlers take the request by value and return an
// awaitable Outcome holding either the reply or a status that ends the call. handle_watch_mission
// instead writes WatchMissionResponse items through a ServerSink and returns the status that ends
// the stream.
std::vector<MethodRow> mission_control_rows() {
  // A view of a string literal with static storage, so the name each row keeps outlives this call.
  constexpr std::string_view kService = "quor.v1.MissionControl";
  // Each row names the request and reply types that its handler's signature uses. The rows come
  // back in the order written here.
  return {
      unary<v1::CreateMissionRequest, v1::CreateMissionResponse>(kService, "CreateMission",
                                                                 mission::handle_create_mission),
      unary<v1::DispatchMissionRequest, v1::DispatchMissionResponse>(
          kService, "DispatchMission", mission::handle_dispatch_mission),
      unary<v1::CancelMissionRequest, v1::CancelMissionResponse>(kService, "CancelMission",
                                                                 mission::handle_cancel_mission),
      unary<v1::AbortMissionRequest, v1::AbortMissionResponse>(kService, "AbortMission",
                                                               mission::handle_abort_mission),
      unary<v1::RetryStepRequest, v1::RetryStepResponse>(kService, "RetryStep",
                                                         mission::handle_retry_step),
      unary<v1::SkipStepRequest, v1::SkipStepResponse>(kService, "SkipStep",
                                                       mission::handle_skip_step),
      unary<v1::RollbackMissionRequest, v1::RollbackMissionResponse>(
          kService, "RollbackMission", mission::handle_rollback_mission),
      unary<v1::GetMissionRequest, v1::GetMissionResponse>(kService, "GetMission",
                                                           mission::handle_get_mission),
      unary<v1::GetMissionTimelineRequest, v1::GetMissionTimelineResponse>(
          kService, "GetMissionTimeline", mission::handle_get_mission_timeline),
      unary<v1::GetMissionTelemetryRequest, v1::GetMissionTelemetryResponse>(
          kService, "GetMissionTelemetry", mission::handle_get_mission_telemetry),
      unary<v1::ListMissionsRequest, v1::ListMissionsResponse>(kService, "ListMissions",
                                                               mission::handle_list_missions),
      server_stream<v1::WatchMissionRequest, v1::WatchMissionResponse>(
          kService, "WatchMission", mission::handle_watch_mission),
  };
}

}  // namespace quor::runtime::rpc::catalog
