#pragma once
// The Voice service's transport session operations: opening a participant's session, reading
// it, setting its descriptions, adding ICE candidates, refreshing its lease and relay
// credential, ending it, and the transport event watch. Only the principal of the session's own
// participant may act on a session. Business failures travel in each reply's `error` with the
// header status "completed"; once the session is taken for the change, most replies carry its
// view beside their error. No operation writes an audit entry.

#include <asio/awaitable.hpp>

#include "quor/v1/voice.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// Opens a session for a participant of a live call, or answers the participant's live session
// when it has one; a new session gets a lease, a relay credential and its first events, and
// becomes the participant's media path.
asio::awaitable<Outcome<v1::CreateTransportSessionResponse>> handle_create_transport_session(
    const RuntimeContext& ctx, v1::CreateTransportSessionRequest req, OperationContext& call);

asio::awaitable<Outcome<v1::GetTransportSessionResponse>> handle_get_transport_session(
    const RuntimeContext& ctx, v1::GetTransportSessionRequest req, OperationContext& call);

// Replaces the local or the remote description and renews the lease to the default one.
asio::awaitable<Outcome<v1::SetTransportDescriptionResponse>> handle_set_transport_description(
    const RuntimeContext& ctx, v1::SetTransportDescriptionRequest req, OperationContext& call);

// Appends a candidate to one side (a repeat of a stored one is kept once) within the per-side
// limit, and renews the lease to the default one.
asio::awaitable<Outcome<v1::AddTransportCandidateResponse>> handle_add_transport_candidate(
    const RuntimeContext& ctx, v1::AddTransportCandidateRequest req, OperationContext& call);

// A new lease, which may be shorter than the old one, with a fresh relay credential.
asio::awaitable<Outcome<v1::RefreshTransportLeaseResponse>> handle_refresh_transport_lease(
    const RuntimeContext& ctx, v1::RefreshTransportLeaseRequest req, OperationContext& call);

// Ends the session as closed or failed (an ended one stays as it is) and detaches it from its
// participant while the call is still live.
asio::awaitable<Outcome<v1::EndTransportSessionResponse>> handle_end_transport_session(
    const RuntimeContext& ctx, v1::EndTransportSessionRequest req, OperationContext& call);

// The session's retained events after from_sequence, then its new events, until its terminal
// event. Refusals end the call with a status; a watcher that falls behind the channel ends with
// ABORTED naming the sequence to resume from.
asio::awaitable<Status> handle_watch_transport_events(const RuntimeContext& ctx,
                                                      v1::WatchTransportEventsRequest req,
                                                      OperationContext& call,
                                                      ServerSink<v1::VoiceTransportEvent>& sink);

}  // namespace quor::runtime::voice
