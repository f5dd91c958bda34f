// JoinCall, LeaveCall and UpdateMediaPath: a participant's own entry in a call.

#include <algorithm>

#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/call_transports.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// Joins or rejoins under the caller's principal inside the call's entry. Repeating the same
// request updates the entry again and publishes another joined event.
asio::awaitable<Outcome<v1::JoinCallResponse>> handle_join_call(const RuntimeContext& ctx,
                                                                v1::JoinCallRequest req,
                                                                OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::JoinCallResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  PrincipalResult caller = require_envelope_principal(opening.envelope, "join_call");
  if (!caller.ok()) co_return std::move(put_answer(reply, {std::move(caller.error), {}}));
  const std::string& principal = caller.principal;
  // A principal may join under its own name without naming a participant.
  std::string participant_id = trimmed(req.participant_id());
  if (participant_id.empty()) participant_id = principal;
  const std::int64_t now = ctx.clock->now_unix_ms();

  auto join = [&](VoiceCall& c) -> CallAnswer {
    if (c.state == kCallEnded) return {call_terminal_error(), call_view(c)};
    // Counted before the change, so the joiner's own entry is among the active participants only
    // when it is already active.
    const std::size_t active = count_active_participants(c);
    const auto it = c.participants.find(participant_id);
    const bool known = it != c.participants.end();
    // A participant id stays bound to the principal that first joined under it.
    if (known && it->second.principal_id() != principal) {
      return {participant_scope_mismatch(participant_id, it->second.principal_id(), principal),
              call_view(c)};
    }
    // Updating an active entry takes no new place; a new or returning participant does.
    if ((!known || !is_active(it->second)) &&
        active >= static_cast<std::size_t>(std::max(c.participant_limit, 0))) {
      return {error_new(kCodeParticipantLimit, "voice participant limit exceeded", false),
              call_view(c)};
    }

    // operator[] creates the entry for a new id. The fields set only when !known keep their
    // first-join values on a rejoin, so joined_at is never reset.
    v1::CallParticipant& entry = c.participants[participant_id];
    if (!known) {
      entry.set_participant_id(participant_id);
      entry.set_transport(kTransportParticipantDefault);
      entry.set_joined_at_unix_ms(now);
    }
    entry.set_principal_id(principal);
    if (!req.node_id().empty()) entry.set_node_id(req.node_id());
    // muted is always taken from the request. The node, transport, stream session and codec keep
    // their old values when the request leaves them empty or zero.
    entry.set_muted(req.muted());
    if (req.transport() != 0) entry.set_transport(req.transport());
    if (!req.stream_session_id().empty()) entry.set_stream_session_id(req.stream_session_id());
    if (req.has_codec_profile()) *entry.mutable_codec_profile() = req.codec_profile();
    // Clearing left_at undoes an earlier leave on this entry.
    entry.clear_left_at_unix_ms();
    entry.set_last_updated_unix_ms(now);

    // The first codec profile seen becomes the call's codec; later joiners do not change it.
    if (!c.negotiated_codec && entry.has_codec_profile())
      c.negotiated_codec = entry.codec_profile();
    // A successful join moves a created call to active; every other state is left as it is.
    if (c.state == kCallCreated) c.state = kCallActive;
    c.updated_at_unix_ms = now;
    publish_call_event(st, c,
                       {.event_type = kEventParticipantJoined,
                        .participant_id = participant_id,
                        .summary = {{"node_id", entry.node_id()},
                                    {"stream_session_id", entry.stream_session_id()}},
                        .timestamp_unix_ms = now});
    return {std::nullopt, call_view(c)};
  };
  co_return std::move(
      put_answer(reply, with_call(*st.voice, opening.tenant, trimmed(req.call_id()), join)));
}

// Marks one participant as left and ends the call when no active participant remains. Transport
// sessions are closed outside the entry, first for the participant and then, if the call ended,
// for the whole call.
asio::awaitable<Outcome<v1::LeaveCallResponse>> handle_leave_call(const RuntimeContext& ctx,
                                                                  v1::LeaveCallRequest req,
                                                                  OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::LeaveCallResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string call_id = trimmed(req.call_id());
  const std::string participant_id = trimmed(req.participant_id());
  const std::int64_t now = ctx.clock->now_unix_ms();
  // Sent as is, blanks included.
  const std::string reason = req.reason().empty() ? "left" : req.reason();

  bool left = false;
  bool ended = false;
  auto leave = [&](VoiceCall& c) -> CallAnswer {
    if (c.state == kCallEnded) return {call_terminal_error(), call_view(c)};
    if (participant_id.empty()) {
      return {error_new(kCodeInvalidParticipant, "participant_id is required", false),
              call_view(c)};
    }
    const auto it = c.participants.find(participant_id);
    if (it == c.participants.end()) {
      return {error_new(kCodeInvalidParticipant, std::string(kTextParticipantNotFound), false),
              call_view(c)};
    }
    v1::CallParticipant& entry = it->second;
    // voice_mutation_guard decides whether this envelope may change this entry; its error is
    // returned unchanged.
    if (auto refused = voice_mutation_guard(entry, opening.envelope)) {
      return {std::move(refused), call_view(c)};
    }
    // Leaving twice is no failure and changes nothing.
    if (!is_active(entry)) return {std::nullopt, call_view(c)};

    // The entry is kept but loses its stream session id, so the participant id stays bound to its
    // principal for a later rejoin.
    entry.set_left_at_unix_ms(now);
    entry.clear_stream_session_id();
    entry.set_last_updated_unix_ms(now);
    c.updated_at_unix_ms = now;
    publish_call_event(st, c,
                       {.event_type = kEventParticipantLeft,
                        .participant_id = participant_id,
                        .summary = {{"reason", reason}},
                        .timestamp_unix_ms = now});
    left = true;
    // Counted after the leave. For example, if two are active and one leaves, the count is 1 and
    // the call goes on. The last leave ends the call with a terminal event that follows the left
    // event.
    if (count_active_participants(c) == 0) {
      c.state = kCallEnded;
      c.end_reason = kEndAllParticipantsLeft;
      c.ended_at_unix_ms = now;
      c.updated_at_unix_ms = now;
      publish_call_event(st, c,
                         {.event_type = kEventCallEnded,
                          .summary = {{"reason", "all_participants_left"}},
                          .timestamp_unix_ms = now,
                          .terminal = true});
      ended = true;
    }
    return {std::nullopt, call_view(c)};
  };
  put_answer(reply, with_call(*st.voice, opening.tenant, call_id, leave));

  // Transport sessions take their own entries, so the call is released first.
  if (left)
    end_call_transports(st, opening.tenant, call_id, participant_id, "participant_left", now);
  if (ended) end_call_transports(st, opening.tenant, call_id, std::nullopt, "call_ended", now);
  co_return std::move(reply);
}

// Changes only the acting participant's media fields. Transport and stream session keep their old
// values when the request leaves them zero or empty, while muted is always taken from the request.
asio::awaitable<Outcome<v1::UpdateMediaPathResponse>> handle_update_media_path(
    const RuntimeContext& ctx, v1::UpdateMediaPathRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::UpdateMediaPathResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string participant_id = trimmed(req.participant_id());
  const std::int64_t now = ctx.clock->now_unix_ms();

  auto update = [&](VoiceCall& c) -> CallAnswer {
    if (c.state == kCallEnded) return {call_terminal_error(), call_view(c)};
    // acting_participant finds the entry to change; on its error nothing is changed and the call's
    // view is returned.
    ActingParticipant acting = acting_participant(c, participant_id, opening.envelope);
    if (acting.error) return {std::move(acting.error), call_view(c)};
    v1::CallParticipant& entry = *acting.participant;
    if (req.transport() != 0) entry.set_transport(req.transport());
    if (!req.stream_session_id().empty()) entry.set_stream_session_id(req.stream_session_id());
    entry.set_muted(req.muted());
    entry.set_last_updated_unix_ms(now);
    c.updated_at_unix_ms = now;
    publish_call_event(st, c,
                       {.event_type = kEventMediaPathUpdated,
                        .participant_id = participant_id,
                        .summary = {{"muted", entry.muted() ? "true" : "false"},
                                    {"stream_session_id", entry.stream_session_id()}},
                        .timestamp_unix_ms = now});
    return {std::nullopt, call_view(c)};
  };
  co_return std::move(
      put_answer(reply, with_call(*st.voice, opening.tenant, trimmed(req.call_id()), update)));
}

}  // namespace quor::runtime::voice
