// GetTransportSession and SetTransportDescription. Neither holds the call while it holds the
// session: the call and the session's owner are checked first, then the session is taken for the
// change and looked at again.

#include <string>
#include <utility>

#include "runtime/text.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "services/voice/voice_transport.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// Error codes this file alone uses for description requests.
constexpr std::string_view kCodeInvalidDescriptionSide = "QUOR_VOICE_INVALID_DESCRIPTION_SIDE";
constexpr std::string_view kCodeInvalidDescription = "QUOR_VOICE_INVALID_DESCRIPTION";

v1::Error side_error() {
  return error_new(kCodeInvalidDescriptionSide, "description side must be local or remote", false);
}

// Keeps the session's view alongside the error, as the other transport handlers do.
SessionAnswer refused(const TransportSession& session, v1::Error error) {
  return {std::move(error), transport_session_view(session)};
}

}  // namespace

// Only the owner check runs before the read; check_session_call is not called, so the call's ended
// state is not checked here.
asio::awaitable<Outcome<v1::GetTransportSessionResponse>> handle_get_transport_session(
    const RuntimeContext& ctx, v1::GetTransportSessionRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GetTransportSessionResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());

  if (auto denied =
          check_session_access(*st.voice, opening.tenant, call_id, session_id, opening.envelope)) {
    *reply.mutable_error() = std::move(*denied);
    co_return std::move(reply);
  }
  // Reading a session whose lease has passed ends it.
  auto read = [](TransportSession& session) -> SessionAnswer {
    return {std::nullopt, transport_session_view(session)};
  };
  put_session_answer(
      reply, with_session(st, *st.voice, tenant_scoped_key(opening.tenant, session_id), call_id,
                          now, read));
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::SetTransportDescriptionResponse>> handle_set_transport_description(
    const RuntimeContext& ctx, v1::SetTransportDescriptionRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::SetTransportDescriptionResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());

  // The owner check runs only if the call check passes, so the first refusal is the one reported.
  std::optional<v1::Error> denied = check_session_call(*st.voice, opening.tenant, call_id, true);
  if (!denied) {
    denied = check_session_access(*st.voice, opening.tenant, call_id, session_id, opening.envelope);
  }
  if (denied) {
    *reply.mutable_error() = std::move(*denied);
    co_return std::move(reply);
  }

  const std::int32_t side = req.side();
  auto set = [&](TransportSession& session) -> SessionAnswer {
    // All validation happens before any field changes, so a refused request leaves the session
    // exactly as it was.
    if (is_terminal(session)) {
      return refused(session, error_new(kCodeTransportTerminal,
                                        "voice transport session already terminal", false));
    }
    if (side == 0) return refused(session, side_error());
    if (!req.has_description()) {
      return refused(session, error_new(kCodeInvalidDescription, "description is required", false));
    }
    // An SDP made only of whitespace counts as empty.
    if (trim_unicode(req.description().sdp()).empty()) {
      return refused(
          session, error_new(kCodeInvalidDescription, "description.sdp must not be empty", false));
    }
    // Copied, then given a timestamp and a revision id where the request left them unset.
    v1::VoiceSessionDescription description = req.description();
    apply_description_defaults(description, now);
    // Read before the move below empties the description.
    const std::int32_t sdp_type = description.type();
    if (side == kSideLocal) {
      session.local_description = std::move(description);
    } else if (side == kSideRemote) {
      session.remote_description = std::move(description);
    } else {
      return refused(session, side_error());
    }
    session.updated_at_unix_ms = now;
    // Setting either description restarts the lease at the configured default length.
    session.expires_at_unix_ms = unix_ms_after_seconds(now, transport_lease_seconds(st.config, 0));
    publish_transport_event(
        st, session, kTransportEventDescriptionSet,
        {{"side", std::to_string(side)}, {"sdp_type", std::to_string(sdp_type)}}, false, now);
    // Sets the state from what the session now holds: a local description alone gives negotiating,
    // both descriptions give negotiated.
    transition_transport_state(st, session, now, "description_set");
    return {std::nullopt, transport_session_view(session)};
  };
  put_session_answer(
      reply, with_session(st, *st.voice, tenant_scoped_key(opening.tenant, session_id), call_id,
                          now, set));
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
