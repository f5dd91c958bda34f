// The rows of quor.v1.Voice, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/voice.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

// Sixteen Voice rows built without operations: fourteen unary and two server streams. The call
// methods come first, through WatchCallEvents, and the transport-session methods follow.
std::vector<MethodRow> voice_rows() {
  // kService views a string literal with static storage, so the rows may keep it after this
  // function returns.
  constexpr std::string_view kService = "quor.v1.Voice";
  // The two server streams yield CallEvent and VoiceTransportEvent items rather than response
  // messages. A handler wired to either row later would write those types through its ServerSink
  // and return the status that ends the stream.
  return {
      unary<v1::CreateCallRequest, v1::CreateCallResponse>(kService, "CreateCall"),
      unary<v1::GetCallRequest, v1::GetCallResponse>(kService, "GetCall"),
      unary<v1::ListCallsRequest, v1::ListCallsResponse>(kService, "ListCalls"),
      unary<v1::JoinCallRequest, v1::JoinCallResponse>(kService, "JoinCall"),
      unary<v1::LeaveCallRequest, v1::LeaveCallResponse>(kService, "LeaveCall"),
      unary<v1::UpdateMediaPathRequest, v1::UpdateMediaPathResponse>(kService, "UpdateMediaPath"),
      unary<v1::ReportCallMetricsRequest, v1::ReportCallMetricsResponse>(kService,
                                                                         "ReportCallMetrics"),
      unary<v1::EndCallRequest, v1::EndCallResponse>(kService, "EndCall"),
      server_stream<v1::WatchCallEventsRequest, v1::CallEvent>(kService, "WatchCallEvents"),
      unary<v1::CreateTransportSessionRequest, v1::CreateTransportSessionResponse>(
          kService, "CreateTransportSession"),
      unary<v1::GetTransportSessionRequest, v1::GetTransportSessionResponse>(kService,
                                                                             "GetTransportSession"),
      unary<v1::SetTransportDescriptionRequest, v1::SetTransportDescriptionResponse>(
          kService, "SetTransportDescription"),
      unary<v1::AddTransportCandidateRequest, v1::AddTransportCandidateResponse>(
          kService, "AddTransportCandidate"),
      unary<v1::RefreshTransportLeaseRequest, v1::RefreshTransportLeaseResponse>(
          kService, "RefreshTransportLease"),
      unary<v1::EndTransportSessionRequest, v1::EndTransportSessionResponse>(kService,
                                                                             "EndTransportSession"),
      server_stream<v1::WatchTransportEventsRequest, v1::VoiceTransportEvent>(
          kService, "WatchTransportEvents"),
  };
}

}  // namespace quor::runtime::rpc::catalog
