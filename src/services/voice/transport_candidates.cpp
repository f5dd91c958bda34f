// AddTransportCandidate, RefreshTransportLease and EndTransportSession. Each checks the call
// (where it reads it) and the session's owner first, then takes the session for the change;
// no handler holds two registry entries at once.

#include <string>
#include <utility>
#include <vector>

#include "runtime/text.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/relay_credentials.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "services/voice/voice_transport.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// Returned by candidate adds and lease refreshes when the session is already closed or failed; the
// lambdas pair it with the session's current view.
v1::Error terminal_session_error() {
  return error_new(kCodeTransportTerminal, "voice transport session already terminal", false);
}

// Used both when the side is 0 and when it is neither the local nor the remote value, so both
// cases give the caller the same error.
v1::Error candidate_side_error() {
  return error_new("QUOR_VOICE_INVALID_CANDIDATE_SIDE", "candidate side must be local or remote",
                   false);
}

// Appends the candidate unless the list already holds it (same text, mid and line index); a new
// one must not be blank and must fit the limit.
std::optional<v1::Error> add_candidate_entry(std::vector<v1::VoiceIceCandidate>& list,
                                             v1::VoiceIceCandidate candidate, std::size_t limit) {
  // Blankness is judged after trimming, and before the duplicate scan, so whitespace-only text is
  // refused outright.
  if (trim_unicode(candidate.candidate()).empty()) {
    return error_new("QUOR_VOICE_INVALID_CANDIDATE", "candidate must not be empty", false);
  }
  // A duplicate must match on all three fields and counts as success without being appended.
  // Because this scan runs before the limit check, resending a held candidate to a full list still
  // succeeds: with a limit of 2 and A, B held, resending A succeeds while a new C is refused.
  for (const v1::VoiceIceCandidate& held : list) {
    if (held.candidate() == candidate.candidate() && held.sdp_mid() == candidate.sdp_mid() &&
        held.sdp_mline_index() == candidate.sdp_mline_index()) {
      return std::nullopt;
    }
  }
  if (list.size() >= limit) {
    return error_new("QUOR_VOICE_CANDIDATE_LIMIT", "voice transport candidate limit exceeded",
                     false);
  }
  list.push_back(std::move(candidate));
  return std::nullopt;
}

// Puts an opening's refusal into the reply; true when there was one.
template <typename Reply>
bool denied(Reply& reply, std::optional<v1::Error> error) {
  if (!error) return false;
  *reply.mutable_error() = std::move(*error);
  return true;
}

}  // namespace

// The call check refuses an ended call, then the owner check runs; each takes and releases its own
// entry before with_session takes the session, so the lambda below runs with only the session
// held.
asio::awaitable<Outcome<v1::AddTransportCandidateResponse>> handle_add_transport_candidate(
    const RuntimeContext& ctx, v1::AddTransportCandidateRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::AddTransportCandidateResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  // One timestamp serves the default gather time, the session's update and expiry times and every
  // event this request publishes, so they all agree.
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());
  if (denied(reply, check_session_call(*st.voice, opening.tenant, call_id, true)) ||
      denied(reply, check_session_access(*st.voice, opening.tenant, call_id, session_id,
                                         opening.envelope))) {
    co_return std::move(reply);
  }

  const std::int32_t side = req.side();
  // Every return carries the session's view alongside any error, so a refused add still shows the
  // caller the session as it stands.
  auto add = [&](TransportSession& session) -> SessionAnswer {
    if (is_terminal(session)) return {terminal_session_error(), transport_session_view(session)};
    if (side == 0) return {candidate_side_error(), transport_session_view(session)};
    v1::VoiceIceCandidate candidate = req.candidate();
    // A gather time of zero or less is taken to mean unset and is replaced with the request time.
    if (candidate.gathered_at_unix_ms() <= 0) candidate.set_gathered_at_unix_ms(now);
    // A configured limit of 0 is raised to 1, so a list can always hold at least one candidate.
    const auto limit =
        static_cast<std::size_t>(std::max<std::uint64_t>(st.config.voice_candidate_limit, 1));
    std::vector<v1::VoiceIceCandidate>* list = side == kSideLocal    ? &session.local_candidates
                                               : side == kSideRemote ? &session.remote_candidates
                                                                     : nullptr;
    if (list == nullptr) return {candidate_side_error(), transport_session_view(session)};
    // Only a refusal returns here. A duplicate falls through, so it still extends the lease and
    // publishes a candidate_added event with unchanged counts.
    if (auto refused = add_candidate_entry(*list, std::move(candidate), limit)) {
      return {std::move(refused), transport_session_view(session)};
    }
    session.updated_at_unix_ms = now;
    // Passing 0 selects the configured default lease, so each successful add restarts the lease at
    // that length from now.
    session.expires_at_unix_ms = unix_ms_after_seconds(now, transport_lease_seconds(st.config, 0));
    // The counts are read after the append, so the first local candidate reports
    // local_candidates=1.
    publish_transport_event(
        st, session, kTransportEventCandidateAdded,
        {{"side", std::to_string(side)},
         {"local_candidates", std::to_string(session.local_candidates.size())},
         {"remote_candidates", std::to_string(session.remote_candidates.size())}},
        false, now);
    // Runs after the candidate event, so a first candidate on a new session is followed by a
    // state_changed event to negotiating.
    transition_transport_state(st, session, now, "candidate_added");
    return {std::nullopt, transport_session_view(session)};
  };
  put_session_answer(
      reply, with_session(st, *st.voice, tenant_scoped_key(opening.tenant, session_id), call_id,
                          now, add));
  co_return std::move(reply);
}

// There is no separate call check, so unlike adding a candidate, refreshing does not refuse on the
// call's ended state here.
asio::awaitable<Outcome<v1::RefreshTransportLeaseResponse>> handle_refresh_transport_lease(
    const RuntimeContext& ctx, v1::RefreshTransportLeaseRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::RefreshTransportLeaseResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());
  // The call is read only through the owner check.
  if (denied(reply, check_session_access(*st.voice, opening.tenant, call_id, session_id,
                                         opening.envelope))) {
    co_return std::move(reply);
  }

  // Zero or a negative value asks for the configured default; anything else is clamped by
  // transport_lease_seconds.
  const std::int64_t requested = req.requested_ttl_seconds();
  auto refresh = [&](TransportSession& session) -> SessionAnswer {
    if (is_terminal(session)) return {terminal_session_error(), transport_session_view(session)};
    const std::int64_t seconds = transport_lease_seconds(st.config, requested);
    // The relay credential is issued for exactly the lease length, so the credential and the lease
    // end together.
    RelayIssue relay =
        issue_relay_credential(st.config, session.call_id, session.participant_id, now, seconds);
    // Without a new credential the old lease and credential stay.
    if (relay.error) return {std::move(relay.error), transport_session_view(session)};
    session.updated_at_unix_ms = now;
    session.expires_at_unix_ms = unix_ms_after_seconds(now, seconds);
    // The list is replaced by the single new server rather than appended to, so older relay
    // servers do not accumulate.
    session.ice_servers.assign(1, std::move(*relay.server));
    // A refresh changes no negotiation state, so no transition follows this event.
    publish_transport_event(st, session, kTransportEventLeaseRefreshed,
                            {{"ttl_seconds", std::to_string(seconds)}}, false, now);
    return {std::nullopt, transport_session_view(session)};
  };
  put_session_answer(
      reply, with_session(st, *st.voice, tenant_scoped_key(opening.tenant, session_id), call_id,
                          now, refresh));
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::EndTransportSessionResponse>> handle_end_transport_session(
    const RuntimeContext& ctx, v1::EndTransportSessionRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::EndTransportSessionResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());
  // An ended call's sessions may still be ended.
  if (denied(reply, check_session_call(*st.voice, opening.tenant, call_id, false)) ||
      denied(reply, check_session_access(*st.voice, opening.tenant, call_id, session_id,
                                         opening.envelope))) {
    co_return std::move(reply);
  }

  // Copied out inside the lambda so that the participant can be looked up after the session entry
  // is released.
  std::string participant_id;
  auto end = [&](TransportSession& session) -> SessionAnswer {
    // Ending an ended session changes nothing and is no failure.
    terminate_transport_session(st, session, req.failed(), req.reason(), now);
    participant_id = session.participant_id;
    return {std::nullopt, transport_session_view(session)};
  };
  const SessionAnswer answer =
      with_session(st, *st.voice, tenant_scoped_key(opening.tenant, session_id), call_id, now, end);
  // True also when the session was already terminal, because the end lambda never returns an
  // error; the participant unlink below then still runs.
  const bool ended = !answer.error;
  put_session_answer(reply, answer);
  if (!ended) co_return std::move(reply);

  // The session was released first. The participant lets go of it only while it still points at
  // it, and only while the call is live: an ended call has published its last event.
  st.voice->calls.with_entry(tenant_scoped_key(opening.tenant, call_id), [&](VoiceCall* c) {
    // A missing call or an ended call is left untouched.
    if (c == nullptr || c->state == kCallEnded) return;
    const auto it = c->participants.find(participant_id);
    // If the participant has since been linked to another session, that newer link is kept.
    if (it == c->participants.end() || it->second.stream_session_id() != session_id) return;
    it->second.clear_stream_session_id();
    it->second.set_last_updated_unix_ms(now);
    c->updated_at_unix_ms = now;
    // An empty transport_session_id in the summary tells watchers the participant has no media
    // path.
    publish_call_event(st, *c,
                       {.event_type = kEventMediaPathUpdated,
                        .participant_id = participant_id,
                        .summary = {{"transport_session_id", ""}},
                        .timestamp_unix_ms = now});
  });
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
