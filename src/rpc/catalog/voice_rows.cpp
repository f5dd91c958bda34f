// The rows of quor.v1.Voice, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/voice.pb.h"
#include "rpc/catalog/services.h"
#include "services/voice/voice.h"
#include "services/voice/voice_transport.h"

namespace quor::runtime::rpc::catalog {

// The same sixteen Voice rows, each now given a handler from the voice namespace, reached through
// the local vo alias. The handlers come from the two included voice headers.
std::vector<MethodRow> voice_rows() {
  namespace vo = voice;
  // A view of a string literal with static storage, so each row can hold the service name past
  // this call.
  constexpr std::string_view kService = "quor.v1.Voice";
  // Per handler.h, the fourteen unary handlers return an awaitable Outcome holding either the
  // reply or a grpc::Status that ends the call. handle_watch_call_events and
  // handle_watch_transport_events write CallEvent and VoiceTransportEvent items through a
  // ServerSink and return the closing status. A sink write that yields false means the call is
  // over and they should stop producing.
  return {
      unary<v1::CreateCallRequest, v1::CreateCallResponse>(kService, "CreateCall",
                                                           vo::handle_create_call),
      unary<v1::GetCallRequest, v1::GetCallResponse>(kService, "GetCall", vo::handle_get_call),
      unary<v1::ListCallsRequest, v1::ListCallsResponse>(kService, "ListCalls",
                                                         vo::handle_list_calls),
      unary<v1::JoinCallRequest, v1::JoinCallResponse>(kService, "JoinCall", vo::handle_join_call),
      unary<v1::LeaveCallRequest, v1::LeaveCallResponse>(kService, "LeaveCall",
                                                         vo::handle_leave_call),
      unary<v1::UpdateMediaPathRequest, v1::UpdateMediaPathResponse>(kService, "UpdateMediaPath",
                                                                     vo::handle_update_media_path),
      unary<v1::ReportCallMetricsRequest, v1::ReportCallMetricsResponse>(
          kService, "ReportCallMetrics", vo::handle_report_call_metrics),
      unary<v1::EndCallRequest, v1::EndCallResponse>(kService, "EndCall", vo::handle_end_call),
      server_stream<v1::WatchCallEventsRequest, v1::CallEvent>(kService, "WatchCallEvents",
                                                               vo::handle_watch_call_events),
      unary<v1::CreateTransportSessionRequest, v1::CreateTransportSessionResponse>(
          kService, "CreateTransportSession", vo::handle_create_transport_session),
      unary<v1::GetTransportSessionRequest, v1::GetTransportSessionResponse>(
          kService, "GetTransportSession", vo::handle_get_transport_session),
      unary<v1::SetTransportDescriptionRequest, v1::SetTransportDescriptionResponse>(
          kService, "SetTransportDescription", vo::handle_set_transport_description),
      unary<v1::AddTransportCandidateRequest, v1::AddTransportCandidateResponse>(
          kService, "AddTransportCandidate", vo::handle_add_transport_candidate),
      unary<v1::RefreshTransportLeaseRequest, v1::RefreshTransportLeaseResponse>(
          kService, "RefreshTransportLease", vo::handle_refresh_transport_lease),
      unary<v1::EndTransportSessionRequest, v1::EndTransportSessionResponse>(
          kService, "EndTransportSession", vo::handle_end_transport_session),
      server_stream<v1::WatchTransportEventsRequest, v1::VoiceTransportEvent>(
          kService, "WatchTransportEvents", vo::handle_watch_transport_events),
  };
}

}  // namespace quor::runtime::rpc::catalog
