// The rows of quor.v1.Stream, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/stream.pb.h"
#include "rpc/catalog/services.h"
#include "services/stream/stream.h"

namespace quor::runtime::rpc::catalog {

// Seven Stream rows, all wired: OpenStream is bidirectional with StreamFrame in both directions,
// four rows are unary, and two are server streams.
std::vector<MethodRow> stream_rows() {
  // A view of a static literal, so the rows can keep it after return.
  constexpr std::string_view kService = "quor.v1.Stream";
  // ResumeStream answers with the same StreamFrame items that OpenStream writes rather than a
  // response type of its own, while WatchStreamEvents has a response type of its own.
  return {
      bidi_stream<v1::StreamFrame, v1::StreamFrame>(kService, "OpenStream",
                                                    stream::handle_open_stream),
      unary<v1::GetStreamStatusRequest, v1::GetStreamStatusResponse>(
          kService, "GetStreamStatus", stream::handle_get_stream_status),
      unary<v1::CancelStreamRequest, v1::CancelStreamResponse>(kService, "CancelStream",
                                                               stream::handle_cancel_stream),
      unary<v1::ListStreamsRequest, v1::ListStreamsResponse>(kService, "ListStreams",
                                                             stream::handle_list_streams),
      unary<v1::GrantCreditRequest, v1::GrantCreditResponse>(kService, "GrantCredit",
                                                             stream::handle_grant_credit),
      server_stream<v1::WatchStreamEventsRequest, v1::WatchStreamEventsResponse>(
          kService, "WatchStreamEvents", stream::handle_watch_stream_events),
      server_stream<v1::ResumeStreamRequest, v1::StreamFrame>(kService, "ResumeStream",
                                                              stream::handle_resume_stream),
  };
}

}  // namespace quor::runtime::rpc::catalog
