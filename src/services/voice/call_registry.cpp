/*
 * Helpers that every voice call operation shares. They build tenant-scoped registry keys, check
 * the caller's envelope principal against a participant's owner, and look up participants under a
 * read guard of the call entry. They also render a call as a reply view with its participants in
 * join order, and publish call events. Each published event takes the next sequence number, goes
 * into the call's bounded history and is then sent to the broadcast channel. Errors are returned
 * as values, never thrown.
 */
#include "services/voice/call_registry.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "runtime/text.h"
#include "services/common/request.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

std::string tenant_scoped_key(std::string_view tenant_id, std::string_view id) {
  std::string key = std::to_string(tenant_id.size());
  // The length digits are already in `key`; the extra 2 covers the two colons, so the appends
  // below do not reallocate.
  key.reserve(key.size() + tenant_id.size() + id.size() + 2);
  key.push_back(':');
  key.append(tenant_id);
  key.push_back(':');
  key.append(id);
  return key;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

PrincipalResult require_envelope_principal(const v1::Envelope* envelope,
                                           std::string_view operation) {
  PrincipalResult result;
  result.principal = envelope_principal_id(envelope);
  // The message names the operation, so a caller can tell which request lacked a principal;
  // `principal` stays empty in that case.
  if (result.principal.empty()) {
    result.error =
        error_new(kCodeInvalidPrincipal,
                  "principal_id is required in envelope for " + std::string(operation), false);
  }
  return result;
}

v1::Error participant_scope_mismatch(std::string_view participant_id,
                                     std::string_view owner_principal_id,
                                     std::string_view caller_principal_id) {
  v1::Error e =
      error_new(kCodeForbiddenParticipantScope, "participant principal scope mismatch", false);
  // Each value is copied into an owned string, because the views passed in need not outlive the
  // returned error.
  auto& context = *e.mutable_context();
  context["participant_id"] = std::string(participant_id);
  context["owner_principal_id"] = std::string(owner_principal_id);
  context["caller_principal_id"] = std::string(caller_principal_id);
  return e;
}

std::optional<v1::Error> voice_mutation_guard(const v1::CallParticipant& participant,
                                              const v1::Envelope* envelope) {
  PrincipalResult caller = require_envelope_principal(envelope, "voice mutation");
  if (!caller.ok()) return std::move(caller.error);
  // Only the stored owner is trimmed here; the caller's principal arrives from
  // require_envelope_principal, and the two are then compared byte for byte.
  const std::string_view owner = trim_unicode(participant.principal_id());
  if (owner == caller.principal) return std::nullopt;
  return participant_scope_mismatch(participant.participant_id(), owner, caller.principal);
}

std::optional<v1::Error> require_call_participant(const VoiceState& voice,
                                                  const std::string& call_key,
                                                  const std::string& participant_id,
                                                  const v1::Envelope* envelope) {
  // The lambda receives a null pointer when no entry exists under the key. The checks run in a
  // fixed order: call, participant, departed, principal. `participant_id` is looked up exactly as
  // given, without trimming.
  return voice.calls.with_entry_read(
      call_key, [&](const VoiceCall* call) -> std::optional<v1::Error> {
        if (call == nullptr) {
          return error_new(kCodeCallNotFound, std::string(kTextCallNotFound), false);
        }
        const auto it = call->participants.find(participant_id);
        if (it == call->participants.end()) {
          return error_new(kCodeInvalidParticipant, std::string(kTextParticipantNotFound), false);
        }
        if (!is_active(it->second)) {
          return error_new(kCodeParticipantDeparted, std::string(kTextParticipantLeft), false);
        }
        return voice_mutation_guard(it->second, envelope);
      });
}

// Departed participants stay in the map with a left time, so the map's size is not the active
// count.
std::size_t count_active_participants(const VoiceCall& call) {
  return static_cast<std::size_t>(
      std::count_if(call.participants.begin(), call.participants.end(),
                    [](const auto& entry) { return is_active(entry.second); }));
}

bool call_owned_by_other_tenant(const VoiceState& voice, std::string_view tenant_id,
                                std::string_view call_id) {
  // Every call is scanned, because the registry key includes the tenant: a lookup under the
  // caller's own tenant can never find another tenant's call with the same id.
  return voice.calls.any_of_read([&](const std::string&, const VoiceCall& call) {
    return call.call_id == call_id && call.tenant_id != tenant_id;
  });
}

bool owner_or_active_participant(const VoiceCall& call, std::string_view principal) {
  // The owner is compared untrimmed, while each participant's principal is trimmed before the
  // comparison.
  if (call.created_by_principal == principal) return true;
  return std::any_of(call.participants.begin(), call.participants.end(), [&](const auto& entry) {
    return is_active(entry.second) && trim_unicode(entry.second.principal_id()) == principal;
  });
}

v1::Error call_terminal_error() {
  return error_new(kCodeCallTerminal, "voice call already terminal", false);
}

ActingParticipant acting_participant(VoiceCall& call, const std::string& participant_id,
                                     const v1::Envelope* envelope) {
  const auto it = call.participants.find(participant_id);
  if (it == call.participants.end()) {
    return {nullptr,
            error_new(kCodeInvalidParticipant, std::string(kTextParticipantNotFound), false)};
  }
  // A departed participant gets kCodeInvalidParticipant here with the left-call text, where
  // require_call_participant gives kCodeParticipantDeparted.
  if (!is_active(it->second)) {
    return {nullptr, error_new(kCodeInvalidParticipant, std::string(kTextParticipantLeft), false)};
  }
  if (auto refused = voice_mutation_guard(it->second, envelope))
    return {nullptr, std::move(refused)};
  // The pointer refers into the call's participant map and stays usable only while the caller
  // holds the entry and the map is not changed.
  return {&it->second, std::nullopt};
}

v1::VoiceCallView call_view(const VoiceCall& call) {
  v1::VoiceCallView view;
  view.set_call_id(call.call_id);
  view.set_tenant_id(call.tenant_id);
  view.set_display_name(call.display_name);
  view.set_state(call.state);
  view.set_created_by_principal(call.created_by_principal);
  view.set_created_at_unix_ms(call.created_at_unix_ms);
  view.set_updated_at_unix_ms(call.updated_at_unix_ms);
  // The field stays unset while the call has not ended.
  if (call.ended_at_unix_ms) view.set_ended_at_unix_ms(*call.ended_at_unix_ms);
  view.set_end_reason(call.end_reason);
  view.set_participant_limit(call.participant_limit);
  // The map iterates in participant-id byte order; a stable sort by join time keeps that order
  // among equal times.
  std::vector<const v1::CallParticipant*> ordered;
  ordered.reserve(call.participants.size());
  for (const auto& [id, participant] : call.participants) ordered.push_back(&participant);
  // Example: a joined at 7, b at 5, c at 5. Map order is a, b, c; after the sort it is b(5), c(5),
  // a(7).
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->joined_at_unix_ms() < b->joined_at_unix_ms();
  });
  view.mutable_participants()->Reserve(static_cast<int>(ordered.size()));
  for (const auto* participant : ordered) *view.add_participants() = *participant;
  if (call.negotiated_codec) *view.mutable_negotiated_codec() = *call.negotiated_codec;
  *view.mutable_metadata() = call.metadata;
  return view;
}

void publish_call_event(const RuntimeState& st, VoiceCall& call, CallEventSpec spec) {
  // The sequence stops at the uint64 maximum instead of wrapping to zero, so watchers never see it
  // go backwards; past that point, later events repeat the same number.
  if (call.event_sequence < std::numeric_limits<std::uint64_t>::max()) ++call.event_sequence;
  v1::CallEvent event;
  event.set_event_id(new_hyphenated_id("voiceevt"));
  event.set_call_id(call.call_id);
  event.set_sequence(call.event_sequence);
  event.set_event_type(spec.event_type);
  event.set_state(call.state);
  event.set_participant_id(std::move(spec.participant_id));
  auto& summary = *event.mutable_summary();
  for (auto& [key, value] : spec.summary) summary[key] = std::move(value);
  if (spec.adaptation) *event.mutable_adaptation() = std::move(*spec.adaptation);
  event.set_terminal(spec.terminal);
  event.set_timestamp_unix_ms(spec.timestamp_unix_ms);
  event.set_tenant_id(call.tenant_id);

  // A configured limit of 0 counts as 1. Popping while size >= limit leaves room for the push:
  // with limit 3 and three stored events, the oldest goes and the history is back to three.
  const std::size_t limit = static_cast<std::size_t>(
      std::max<std::uint64_t>(st.config.voice_call_event_history_limit, 1));
  while (call.event_history.size() >= limit) call.event_history.pop_front();
  // The history keeps a copy, and the original is then moved into the channel.
  call.event_history.push_back(event);
  // Nobody watching drops the event; publishing never waits for watchers.
  st.voice->call_events->send(std::move(event));
}

}  // namespace quor::runtime::voice
