#pragma once
// The Stream service: framed, flow-controlled bidirectional sessions with credits,
// acknowledgements and checkpoints (OpenStream); their status, listing, cancellation and credit
// grants from outside; resumption with replay; and a watch of their events. No method writes an
// audit entry.

#include <asio/awaitable.hpp>

#include "quor/v1/stream.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::stream {

// Serves one channel for its whole life: the first frame must be a valid OPEN, which creates the
// session record; every later frame is handled completely, replies sent, before the next one is
// read. Protocol errors travel in band as ERROR frames; the call itself always ends with OK.
asio::awaitable<Status> handle_open_stream(const RuntimeContext& ctx,
                                           RequestSource<v1::StreamFrame>& source,
                                           OperationContext& call,
                                           ServerSink<v1::StreamFrame>& sink);

asio::awaitable<Outcome<v1::GetStreamStatusResponse>> handle_get_stream_status(
    const RuntimeContext& ctx, v1::GetStreamStatusRequest request, OperationContext& call);

// Closes the session and publishes a closing DONE frame and "done" event whose sequence lies
// above everything the session published, so that every follower ends. Repeating it on a
// closed session changes nothing.
asio::awaitable<Outcome<v1::CancelStreamResponse>> handle_cancel_stream(
    const RuntimeContext& ctx, v1::CancelStreamRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::ListStreamsResponse>> handle_list_streams(
    const RuntimeContext& ctx, v1::ListStreamsRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GrantCreditResponse>> handle_grant_credit(
    const RuntimeContext& ctx, v1::GrantCreditRequest request, OperationContext& call);

// Replays the frames the session sent after the client's last one, then follows its live frames
// until a frame that ends the stream. Refusals end the call with NOT_FOUND or PERMISSION_DENIED.
asio::awaitable<Status> handle_resume_stream(const RuntimeContext& ctx,
                                             v1::ResumeStreamRequest request,
                                             OperationContext& call,
                                             ServerSink<v1::StreamFrame>& sink);

// Sends the session's recorded events from a sequence on, then follows new ones until a terminal
// event. Refusals end the call with NOT_FOUND or PERMISSION_DENIED.
asio::awaitable<Status> handle_watch_stream_events(const RuntimeContext& ctx,
                                                   v1::WatchStreamEventsRequest request,
                                                   OperationContext& call,
                                                   ServerSink<v1::WatchStreamEventsResponse>& sink);

}  // namespace quor::runtime::stream
