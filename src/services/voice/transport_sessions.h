#pragma once
// What every transport session operation shares: the lease rule, the session's reply view, its
// events and state moves, the walks over the session registry, and the access check that opens
// each operation on an existing session. Functions that take a TransportSession run under the
// caller's write guard of that session's entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quor/v1/common.pb.h"
#include "quor/v1/voice.pb.h"
#include "services/voice/voice_state.h"

namespace quor::runtime {

struct RuntimeConfig;
struct RuntimeState;

namespace voice {

inline constexpr std::string_view kCodeTransportNotFound = "QUOR_VOICE_TRANSPORT_NOT_FOUND";
inline constexpr std::string_view kCodeTransportExists = "QUOR_VOICE_TRANSPORT_EXISTS";
inline constexpr std::string_view kCodeTransportTerminal = "QUOR_VOICE_TRANSPORT_TERMINAL";
inline constexpr std::string_view kCodeTransportFailed = "QUOR_VOICE_TRANSPORT_FAILED";
inline constexpr std::string_view kCodeLeaseExpired = "QUOR_VOICE_TRANSPORT_LEASE_EXPIRED";

inline constexpr std::string_view kTextTransportNotFound = "voice transport session not found";

// Every lease and relay credential lasts at least this long.
inline constexpr std::int64_t kMinLeaseSeconds = 30;

inline bool is_terminal(const TransportSession& session) {
  return session.state == kTransportClosed || session.state == kTransportFailed;
}

// The lease a request gets: 0 or less asks for the default; anything else is held to
// [30, the configured maximum (at least 30)]. The default itself is held to the same range.
std::int64_t transport_lease_seconds(const RuntimeConfig& config, std::int64_t requested);

// now + seconds × 1000, the product and the sum saturated at the int64 range.
std::int64_t unix_ms_after_seconds(std::int64_t now_unix_ms, std::int64_t seconds);

v1::VoiceTransportSessionView transport_session_view(const TransportSession& session);

// What a description is stored with: an update time of 0 or less becomes `now`, a blank
// revision id a fresh "sdp-<uuid>"; the rest stays as sent.
void apply_description_defaults(v1::VoiceSessionDescription& description, std::int64_t now);

// Numbers the event with the session's next sequence, carries its current state, keeps it in the
// session's bounded history and hands it to the watchers, in that order and under the session's
// write guard, so that one session's events reach the channel in sequence order.
void publish_transport_event(const RuntimeState& st, TransportSession& session,
                             std::int32_t event_type, std::map<std::string, std::string> summary,
                             bool terminal, std::int64_t now);

// Recomputes the state from the descriptions and candidates; a change is stamped with `now` and
// published with `reason`. Terminal sessions are left alone.
void transition_transport_state(const RuntimeState& st, TransportSession& session, std::int64_t now,
                                std::string_view reason);

// Ends a live session as closed, or as failed with `reason` (when not blank) as its error code,
// and publishes the terminal event. A terminal session is left alone.
void terminate_transport_session(const RuntimeState& st, TransportSession& session, bool failed,
                                 std::string_view reason, std::int64_t now);

// Ends a live session whose lease end lies before `now` as failed ("lease_expired").
void expire_transport_lease(const RuntimeState& st, TransportSession& session, std::int64_t now);

// True when a session with exactly this id belongs to a tenant other than `tenant_id`. Walks the
// registry a shard at a time; the caller holds no transport entry.
bool transport_owned_by_other_tenant(const VoiceState& voice, std::string_view tenant_id,
                                     std::string_view transport_session_id);

// The key of a live session of this participant in this call, the first met; nothing when none.
std::optional<std::string> find_call_transport(const VoiceState& voice, std::string_view tenant_id,
                                               std::string_view call_id,
                                               std::string_view participant_id);

// QUOR_VOICE_TRANSPORT_NOT_FOUND, or the tenant scope error when only another tenant uses the id.
v1::Error transport_lookup_error(const VoiceState& voice, std::string_view tenant,
                                 std::string_view transport_session_id);

// The call step of the operations on a session that read the session's call first: the tenant's
// call exists (the call lookup's errors otherwise) and, when `refuse_terminal`, has not ended.
std::optional<v1::Error> check_session_call(const VoiceState& voice, std::string_view tenant,
                                            std::string_view call_id, bool refuse_terminal);

// The check every operation on an existing session opens with, its call already read where the
// operation reads it: the session exists under the tenant and belongs to `call_id`, and the
// caller is the principal of its participant, who is still in the call. The error otherwise.
std::optional<v1::Error> check_session_access(const VoiceState& voice, std::string_view tenant,
                                              std::string_view call_id,
                                              std::string_view transport_session_id,
                                              const v1::Envelope* envelope);

// An operation's answer on one session: the error, if any, and the session's view, if any.
struct SessionAnswer {
  std::optional<v1::Error> error;
  std::optional<v1::VoiceTransportSessionView> view;
};

// Puts an answer into a reply that has `session` and `error`.
template <typename Reply>
Reply& put_session_answer(Reply& reply, SessionAnswer answer) {
  if (answer.view) *reply.mutable_session() = std::move(*answer.view);
  if (answer.error) *reply.mutable_error() = std::move(*answer.error);
  return reply;
}

// QUOR_VOICE_TRANSPORT_NOT_FOUND "voice transport session not found".
v1::Error transport_not_found_error();

// Runs fn(TransportSession&) -> SessionAnswer under the write guard of the session under `key`,
// after expiring its lease; not found (without a view) when the session has gone or now belongs
// to another call than `call_id`.
template <typename Fn>
SessionAnswer with_session(const RuntimeState& st, VoiceState& voice, const std::string& key,
                           std::string_view call_id, std::int64_t now, Fn&& fn) {
  return voice.transports.with_entry(key, [&](TransportSession* session) -> SessionAnswer {
    if (session == nullptr || session->call_id != call_id) {
      return {transport_not_found_error(), std::nullopt};
    }
    expire_transport_lease(st, *session, now);
    return fn(*session);
  });
}

}  // namespace voice
}  // namespace quor::runtime
