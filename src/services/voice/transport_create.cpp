// CreateTransportSession: a participant's one live transport session in a call. The call's entry
// is held from the lookup to the reply, so that two creates for one call run one after the other
// and a participant never ends up with two live sessions.

#include <optional>
#include <string>
#include <utility>

#include "runtime/ids.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/relay_credentials.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "services/voice/voice_transport.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// A live session found for the participant: what relinking takes from it, and its view.
struct LiveSession {
  std::int32_t transport = 0;
  std::string transport_session_id;
  v1::VoiceTransportSessionView view;
};

LiveSession live_session(const TransportSession& session) {
  return {session.transport, session.transport_session_id, transport_session_view(session)};
}

// What the session a participant's link names turned out to be.
enum class Link { gone, own, foreign };

v1::Error transport_exists_error() {
  return error_new(kCodeTransportExists, "voice transport session already exists", false);
}

// The request, read once before the call is taken.
struct CreateInput {
  const RuntimeState& st;
  const v1::Envelope* envelope;
  std::int64_t now;
  std::string participant_id;
  std::string requested_id;
  std::int32_t transport;
  std::optional<v1::VoiceSessionDescription> local_description;
  std::int64_t requested_ttl_seconds;
  google::protobuf::Map<std::string, std::string> metadata;
};

// Makes `session` the participant's media path.
void relink(VoiceCall& call, v1::CallParticipant& participant, const LiveSession& session,
            std::int64_t now) {
  participant.set_transport(session.transport);
  participant.set_stream_session_id(session.transport_session_id);
  participant.set_last_updated_unix_ms(now);
  call.updated_at_unix_ms = now;
}

// Runs under the call's write guard; takes transport entries one at a time.
SessionAnswer create_in_call(CreateInput& in, VoiceCall& call) {
  const RuntimeState& st = in.st;
  VoiceState& voice = *st.voice;
  const std::int64_t now = in.now;
  if (call.state == kCallEnded) return {call_terminal_error(), std::nullopt};
  const auto it = call.participants.find(in.participant_id);
  if (it == call.participants.end()) {
    return {error_new(kCodeInvalidParticipant, std::string(kTextParticipantNotFound), false),
            std::nullopt};
  }
  v1::CallParticipant& participant = it->second;
  if (auto refused = voice_mutation_guard(participant, in.envelope)) {
    return {std::move(refused), std::nullopt};
  }
  if (!is_active(participant)) {
    return {error_new(kCodeInvalidParticipant, std::string(kTextParticipantLeft), false),
            std::nullopt};
  }

  // The session the participant's link names answers when it is still the participant's own.
  if (const std::string link = trimmed(participant.stream_session_id()); !link.empty()) {
    std::optional<v1::VoiceTransportSessionView> own_view;
    const Link linked = voice.transports.with_entry(
        tenant_scoped_key(call.tenant_id, link), [&](TransportSession* session) {
          if (session == nullptr) return Link::gone;
          expire_transport_lease(st, *session, now);
          if (is_terminal(*session)) return Link::gone;
          if (session->call_id != call.call_id || session->participant_id != in.participant_id) {
            return Link::foreign;
          }
          own_view = transport_session_view(*session);
          return Link::own;
        });
    if (linked == Link::own) return {std::nullopt, std::move(own_view)};
    if (linked == Link::foreign) {
      return {error_new(kCodeForbiddenParticipantScope, "transport session scope mismatch", false),
              std::nullopt};
    }
    // A stale link is cleared for good, whatever happens next.
    participant.clear_stream_session_id();
    participant.set_last_updated_unix_ms(now);
    call.updated_at_unix_ms = now;
  }

  // A live session of the participant that the link lost.
  if (auto key = find_call_transport(voice, call.tenant_id, call.call_id, in.participant_id)) {
    auto live = voice.transports.with_entry(
        *key, [&](TransportSession* session) -> std::optional<LiveSession> {
          if (session == nullptr) return std::nullopt;
          expire_transport_lease(st, *session, now);
          if (is_terminal(*session)) return std::nullopt;
          return live_session(*session);
        });
    if (live) {
      relink(call, participant, *live, now);
      return {std::nullopt, std::move(live->view)};
    }
  }

  const std::string session_id =
      in.requested_id.empty() ? new_hyphenated_id("vts") : in.requested_id;
  const std::string key = tenant_scoped_key(call.tenant_id, session_id);
  // The id may already name a live session: the participant's own is answered, anyone else's
  // refused. A terminal one keeps the id taken until the sweeper removes it.
  bool taken = false;
  auto existing = voice.transports.with_entry(
      key, [&](TransportSession* session) -> std::optional<LiveSession> {
        if (session == nullptr) return std::nullopt;
        expire_transport_lease(st, *session, now);
        if (is_terminal(*session)) return std::nullopt;
        if (session->call_id != call.call_id || session->participant_id != in.participant_id) {
          taken = true;
          return std::nullopt;
        }
        return live_session(*session);
      });
  if (taken) return {transport_exists_error(), std::nullopt};
  if (existing) {
    relink(call, participant, *existing, now);
    return {std::nullopt, std::move(existing->view)};
  }

  const std::int32_t transport = in.transport != 0              ? in.transport
                                 : participant.transport() != 0 ? participant.transport()
                                                                : kTransportSessionDefault;
  const std::int64_t lease = transport_lease_seconds(st.config, in.requested_ttl_seconds);
  RelayIssue relay = issue_relay_credential(st.config, call.call_id, in.participant_id, now, lease);
  if (relay.error) return {std::move(relay.error), std::nullopt};

  TransportSession record;
  record.tenant_id = call.tenant_id;
  record.transport_session_id = session_id;
  record.call_id = call.call_id;
  record.participant_id = in.participant_id;
  record.transport = transport;
  record.state = kTransportNew;
  record.local_description = std::move(in.local_description);
  record.ice_servers.push_back(std::move(*relay.server));
  record.metadata = std::move(in.metadata);
  record.created_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  record.expires_at_unix_ms = unix_ms_after_seconds(now, lease);
  if (!voice.transports.try_insert(key, std::move(record))) {
    return {transport_exists_error(), std::nullopt};
  }

  // Nothing else can change or remove the new session meanwhile: every other operation on it
  // reads this call first, and the sweeper removes only sessions that ended a minute ago.
  auto view = voice.transports.with_entry(
      key, [&](TransportSession* session) -> std::optional<v1::VoiceTransportSessionView> {
        if (session == nullptr) return std::nullopt;
        publish_transport_event(
            st, *session, kTransportEventSessionCreated,
            {{"ttl_seconds", std::to_string(lease)}, {"transport", std::to_string(transport)}},
            false, now);
        transition_transport_state(st, *session, now, "session_created");
        return transport_session_view(*session);
      });
  if (!view) return {transport_not_found_error(), std::nullopt};

  relink(call, participant, {transport, session_id, {}}, now);
  publish_call_event(
      st, call,
      {.event_type = kEventMediaPathUpdated,
       .participant_id = in.participant_id,
       .summary = {{"transport_session_id", session_id}, {"transport", std::to_string(transport)}},
       .timestamp_unix_ms = now});
  return {std::nullopt, std::move(view)};
}

}  // namespace

asio::awaitable<Outcome<v1::CreateTransportSessionResponse>> handle_create_transport_session(
    const RuntimeContext& ctx, v1::CreateTransportSessionRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::CreateTransportSessionResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string call_id = trimmed(req.call_id());

  CreateInput in{st,
                 opening.envelope,
                 now,
                 trimmed(req.participant_id()),
                 trimmed(req.transport_session_id()),
                 req.transport(),
                 std::nullopt,
                 req.requested_ttl_seconds(),
                 std::move(*req.mutable_metadata())};
  if (in.participant_id.empty()) {
    *reply.mutable_error() =
        error_new(kCodeInvalidParticipant, "participant_id is required", false);
    co_return std::move(reply);
  }
  if (req.has_local_description()) {
    in.local_description = std::move(*req.mutable_local_description());
    apply_description_defaults(*in.local_description, now);
  }

  Owned<SessionAnswer> found =
      with_owned_entry(st.voice->calls, tenant_scoped_key(opening.tenant, call_id), opening.tenant,
                       call_tenant, [&](VoiceCall& c) { return create_in_call(in, c); });
  if (found.mine()) {
    put_session_answer(reply, std::move(*found.value));
  } else {
    *reply.mutable_error() = call_lookup_error(*st.voice, found, opening.tenant, call_id);
  }
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
