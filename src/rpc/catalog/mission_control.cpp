// The rows of quor.v1.MissionControl, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/mission.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

// Builds all twelve MissionControl rows, eleven unary plus WatchMission as a server stream, and
// none of them is given an operation.
std::vector<MethodRow> mission_control_rows() {
  // kService views a string literal, which has static storage, so any row that keeps the view
  // still points at valid characters after this function returns.
  constexpr std::string_view kService = "quor.v1.MissionControl";
  // The braced list fixes the vector's order as written, so a method added to the service goes in
  // at its declared position rather than at the end.
  return {
      unary<v1::CreateMissionRequest, v1::CreateMissionResponse>(kService, "CreateMission"),
      unary<v1::DispatchMissionRequest, v1::DispatchMissionResponse>(kService, "DispatchMission"),
      unary<v1::CancelMissionRequest, v1::CancelMissionResponse>(kService, "CancelMission"),
      unary<v1::AbortMissionRequest, v1::AbortMissionResponse>(kService, "AbortMission"),
      unary<v1::RetryStepRequest, v1::RetryStepResponse>(kService, "RetryStep"),
      unary<v1::SkipStepRequest, v1::SkipStepResponse>(kService, "SkipStep"),
      unary<v1::RollbackMissionRequest, v1::RollbackMissionResponse>(kService, "RollbackMission"),
      unary<v1::GetMissionRequest, v1::GetMissionResponse>(kService, "GetMission"),
      unary<v1::GetMissionTimelineRequest, v1::GetMissionTimelineResponse>(kService,
                                                                           "GetMissionTimeline"),
      unary<v1::GetMissionTelemetryRequest, v1::GetMissionTelemetryResponse>(kService,
                                                                             "GetMissionTelemetry"),
      unary<v1::ListMissionsRequest, v1::ListMissionsResponse>(kService, "ListMissions"),
      server_stream<v1::WatchMissionRequest, v1::WatchMissionResponse>(kService, "WatchMission"),
  };
}

}  // namespace quor::runtime::rpc::catalog
