// EndCall: the owner or an active participant ends a call for everybody.

#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/call_transports.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// Runs the end inside the call's entry through with_call, then closes transport sessions with no
// participant named, and only when this request moved the call to ended. A refused or repeated end
// still returns the call's view, with or without an error.
asio::awaitable<Outcome<v1::EndCallResponse>> handle_end_call(const RuntimeContext& ctx,
                                                              v1::EndCallRequest req,
                                                              OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::EndCallResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string call_id = trimmed(req.call_id());
  const std::int64_t now = ctx.clock->now_unix_ms();

  bool ended = false;
  auto end = [&](VoiceCall& c) -> CallAnswer {
    // Ending an ended call answers its view, whoever asks.
    if (c.state == kCallEnded) return {std::nullopt, call_view(c)};
    // The principal is checked only for a call that has not ended yet, so repeating an end
    // succeeds even without one.
    PrincipalResult caller = require_envelope_principal(opening.envelope, "end_call");
    if (!caller.ok()) return {std::move(caller.error), call_view(c)};
    if (!owner_or_active_participant(c, caller.principal)) {
      v1::Error refused = error_new(
          kCodeForbiddenParticipantScope,
          "call termination requires call owner or active participant principal scope", false);
      (*refused.mutable_context())["call_id"] = c.call_id;
      (*refused.mutable_context())["caller_principal_id"] = caller.principal;
      return {std::move(refused), call_view(c)};
    }
    c.state = kCallEnded;
    c.ended_at_unix_ms = now;
    // A zero end_reason means the request gave none, so kEndRequested is stored instead.
    c.end_reason = req.end_reason() != 0 ? req.end_reason() : kEndRequested;
    c.updated_at_unix_ms = now;
    // Published inside the callback so that the event carries the ended state set just above; it
    // is marked terminal.
    publish_call_event(st, c,
                       {.event_type = kEventCallEnded,
                        .summary = {{"detail", req.detail()}},
                        .timestamp_unix_ms = now,
                        .terminal = true});
    // ended stays false for a refused call or one that had already ended, so their transports are
    // left alone below.
    ended = true;
    return {std::nullopt, call_view(c)};
  };
  put_answer(reply, with_call(*st.voice, opening.tenant, call_id, end));

  // Transport sessions take their own entries, so the call is released first.
  if (ended) end_call_transports(st, opening.tenant, call_id, std::nullopt, "call_ended", now);
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
