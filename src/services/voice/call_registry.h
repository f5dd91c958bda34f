#pragma once
// What every call operation shares: the registry key, the caller guards, the lookup of a
// tenant's call with its errors, the reply view of a call and the publication of call events.
// Functions that take a VoiceCall run under the caller's guard of that call's entry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quor/v1/common.pb.h"
#include "quor/v1/voice.pb.h"
#include "services/common/errors.h"
#include "services/common/owned_entry.h"
#include "services/voice/voice_state.h"

namespace quor::runtime {

struct RuntimeState;

namespace voice {

inline constexpr std::string_view kCodeInvalidPrincipal = "QUOR_INVALID_PRINCIPAL";
inline constexpr std::string_view kCodeForbiddenParticipantScope =
    "QUOR_FORBIDDEN_PARTICIPANT_SCOPE";
inline constexpr std::string_view kCodeCallNotFound = "QUOR_VOICE_CALL_NOT_FOUND";
inline constexpr std::string_view kCodeCallExists = "QUOR_VOICE_CALL_EXISTS";
inline constexpr std::string_view kCodeCallTerminal = "QUOR_VOICE_CALL_TERMINAL";
inline constexpr std::string_view kCodeInvalidParticipant = "QUOR_VOICE_INVALID_PARTICIPANT";
inline constexpr std::string_view kCodeParticipantDeparted = "QUOR_VOICE_PARTICIPANT_DEPARTED";
inline constexpr std::string_view kCodeParticipantLimit = "QUOR_VOICE_PARTICIPANT_LIMIT";
inline constexpr std::string_view kCodeInvalidMetrics = "QUOR_VOICE_INVALID_METRICS";
inline constexpr std::string_view kCodeInvalidPageToken = "QUOR_INVALID_PAGE_TOKEN";

inline constexpr std::string_view kTextCallNotFound = "voice call not found";
inline constexpr std::string_view kTextParticipantNotFound = "participant not found in call";
inline constexpr std::string_view kTextParticipantLeft = "participant already left call";

// The decimal byte length of the tenant, ":", the tenant, ":", the id. Tenants hold no colon,
// ids may: "1:a:x:y" and "2:ab:y" stay apart.
std::string tenant_scoped_key(std::string_view tenant_id, std::string_view id);

// `text` without Unicode white space at either end, as an owned text.
std::string trimmed(std::string_view text);

// The envelope's trimmed principal, or QUOR_INVALID_PRINCIPAL
// "principal_id is required in envelope for <operation>".
struct PrincipalResult {
  std::string principal;
  std::optional<v1::Error> error;
  bool ok() const { return !error; }
};
PrincipalResult require_envelope_principal(const v1::Envelope* envelope,
                                           std::string_view operation);

// QUOR_FORBIDDEN_PARTICIPANT_SCOPE "participant principal scope mismatch", naming the three
// texts in its context.
v1::Error participant_scope_mismatch(std::string_view participant_id,
                                     std::string_view owner_principal_id,
                                     std::string_view caller_principal_id);

// Only the participant's own principal may act for it: the principal error for
// "voice mutation", the scope mismatch, or nothing.
std::optional<v1::Error> voice_mutation_guard(const v1::CallParticipant& participant,
                                              const v1::Envelope* envelope);

// For operations that act for a participant of a call kept elsewhere (transport sessions): the
// call exists, the participant id (as given) is in it and has not left, and the caller is its
// principal. The call's state is not looked at.
std::optional<v1::Error> require_call_participant(const VoiceState& voice,
                                                  const std::string& call_key,
                                                  const std::string& participant_id,
                                                  const v1::Envelope* envelope);

inline bool is_active(const v1::CallParticipant& participant) {
  return !participant.has_left_at_unix_ms();
}

std::size_t count_active_participants(const VoiceCall& call);

// True when some call with exactly this id belongs to a tenant other than `tenant_id`. Walks the
// registry a shard at a time; the caller holds no call entry.
bool call_owned_by_other_tenant(const VoiceState& voice, std::string_view tenant_id,
                                std::string_view call_id);

// Principal `principal` may end or watch the call: it owns the call or is an active participant.
bool owner_or_active_participant(const VoiceCall& call, std::string_view principal);

// Participants ordered by join time, equal times by participant id.
v1::VoiceCallView call_view(const VoiceCall& call);

// Filled with designated initializers; every member has a default so that a publisher names only
// what it sets.
struct CallEventSpec {
  std::int32_t event_type = 0;
  std::string participant_id{};
  std::map<std::string, std::string> summary{};
  std::optional<v1::VoiceAdaptationDecision> adaptation{};
  std::int64_t timestamp_unix_ms = 0;
  bool terminal = false;
};

// Numbers the event with the call's next sequence, carries the call's current state, keeps it
// in the call's bounded history and hands it to the watchers. Runs under the call's write guard,
// after the change it announces, so that one call's events reach the channel in sequence order.
void publish_call_event(const RuntimeState& st, VoiceCall& call, CallEventSpec spec);

// QUOR_VOICE_CALL_TERMINAL "voice call already terminal".
v1::Error call_terminal_error();

// The participant a media or metrics report is for: in the call, not left, and the caller's
// own; otherwise the error (QUOR_VOICE_INVALID_PARTICIPANT, or the guard's) and no participant.
struct ActingParticipant {
  v1::CallParticipant* participant = nullptr;
  std::optional<v1::Error> error;
};
ActingParticipant acting_participant(VoiceCall& call, const std::string& participant_id,
                                     const v1::Envelope* envelope);

// An operation's answer on one call: the error, if any, and the call's view beside it, if any.
struct CallAnswer {
  std::optional<v1::Error> error;
  std::optional<v1::VoiceCallView> view;
};

// The answer of a lookup that found no call of the tenant under its key: another tenant's call
// id is a scope mismatch, anything else is not found.
template <typename R>
v1::Error call_lookup_error(const VoiceState& voice, const Owned<R>& found, std::string_view tenant,
                            std::string_view call_id) {
  if (found.other_tenant()) return error_tenant_scope_mismatch(found.entry_tenant, tenant);
  if (call_owned_by_other_tenant(voice, tenant, call_id)) return error_tenant_scope();
  return error_new(kCodeCallNotFound, std::string(kTextCallNotFound), false);
}

inline const std::string& call_tenant(const VoiceCall& call) { return call.tenant_id; }

// Runs fn(VoiceCall&) -> CallAnswer under the write guard of the tenant's call `call_id`
// (trimmed by the caller); the lookup's error without a view when there is no such call.
template <typename Fn>
CallAnswer with_call(VoiceState& voice, std::string_view tenant, std::string_view call_id,
                     Fn&& fn) {
  Owned<CallAnswer> found = with_owned_entry(voice.calls, tenant_scoped_key(tenant, call_id),
                                             tenant, call_tenant, std::forward<Fn>(fn));
  if (found.mine()) return std::move(*found.value);
  return {call_lookup_error(voice, found, tenant, call_id), std::nullopt};
}

// Puts an answer into a reply that has `call` and `error`.
template <typename Reply>
Reply& put_answer(Reply& reply, CallAnswer answer) {
  if (answer.view) *reply.mutable_call() = std::move(*answer.view);
  if (answer.error) *reply.mutable_error() = std::move(*answer.error);
  return reply;
}

}  // namespace voice
}  // namespace quor::runtime
