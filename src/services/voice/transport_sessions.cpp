/*
 * Helpers shared by the transport session handlers. They cover lease length and expiry arithmetic,
 * the client view, event publishing and the negotiation state rules, plus the call and owner
 * checks each handler runs before it takes a session. Every event increments the session's own
 * sequence, is kept in a bounded per-session history and is sent on the shared transport_events
 * broadcast. A session reaches a terminal state only through terminate_transport_session or
 * expire_transport_lease; once it is terminal, transition, terminate and expire all return without
 * change.
 */
#include "services/voice/transport_sessions.h"

#include <algorithm>
#include <limits>

#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/voice/call_registry.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// The upper bound is never below kMinLeaseSeconds, even when the configured maximum is. With a
// maximum of 3600, a request for 10000 gives 3600 and a request of 0 gives the default clamped
// into [kMinLeaseSeconds, 3600].
std::int64_t transport_lease_seconds(const RuntimeConfig& config, std::int64_t requested) {
  const std::int64_t upper = std::max(config.voice_lease_max_seconds, kMinLeaseSeconds);
  if (requested <= 0) {
    return std::min(std::max(config.voice_lease_default_seconds, kMinLeaseSeconds), upper);
  }
  return std::clamp(requested, kMinLeaseSeconds, upper);
}

// Saturating arithmetic: an overflow in either the multiply or the add pins the result to the
// int64 limit in that direction. For example, now=1000 and seconds=2 give 3000.
std::int64_t unix_ms_after_seconds(std::int64_t now_unix_ms, std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t span = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &span)) span = seconds < 0 ? kMin : kMax;
  std::int64_t end = 0;
  if (__builtin_add_overflow(now_unix_ms, span, &end)) end = span < 0 ? kMin : kMax;
  return end;
}

// The descriptions are set only when present, so an absent one stays unset in the view rather than
// appearing empty.
v1::VoiceTransportSessionView transport_session_view(const TransportSession& session) {
  v1::VoiceTransportSessionView view;
  view.set_transport_session_id(session.transport_session_id);
  view.set_call_id(session.call_id);
  view.set_tenant_id(session.tenant_id);
  view.set_participant_id(session.participant_id);
  view.set_transport(session.transport);
  view.set_state(session.state);
  if (session.local_description) *view.mutable_local_description() = *session.local_description;
  if (session.remote_description) *view.mutable_remote_description() = *session.remote_description;
  view.mutable_local_candidates()->Add(session.local_candidates.begin(),
                                       session.local_candidates.end());
  view.mutable_remote_candidates()->Add(session.remote_candidates.begin(),
                                        session.remote_candidates.end());
  view.mutable_ice_servers()->Add(session.ice_servers.begin(), session.ice_servers.end());
  view.set_created_at_unix_ms(session.created_at_unix_ms);
  view.set_updated_at_unix_ms(session.updated_at_unix_ms);
  view.set_expires_at_unix_ms(session.expires_at_unix_ms);
  view.set_last_error_code(session.last_error_code);
  *view.mutable_metadata() = session.metadata;
  return view;
}

void apply_description_defaults(v1::VoiceSessionDescription& description, std::int64_t now) {
  if (description.updated_at_unix_ms() <= 0) description.set_updated_at_unix_ms(now);
  if (trim_unicode(description.revision_id()).empty()) {
    description.set_revision_id(new_hyphenated_id("sdp"));
  }
}

void publish_transport_event(const RuntimeState& st, TransportSession& session,
                             std::int32_t event_type, std::map<std::string, std::string> summary,
                             bool terminal, std::int64_t now) {
  // The sequence stops at the uint64 maximum instead of wrapping to 0.
  if (session.event_sequence < std::numeric_limits<std::uint64_t>::max()) ++session.event_sequence;
  v1::VoiceTransportEvent event;
  event.set_event_id(new_hyphenated_id("voicetr"));
  event.set_transport_session_id(session.transport_session_id);
  event.set_call_id(session.call_id);
  event.set_sequence(session.event_sequence);
  event.set_event_type(event_type);
  event.set_state(session.state);
  event.set_participant_id(session.participant_id);
  auto& into = *event.mutable_summary();
  for (auto& [key, value] : summary) into[key] = std::move(value);
  event.set_terminal(terminal);
  event.set_timestamp_unix_ms(now);
  event.set_tenant_id(session.tenant_id);

  // A configured limit of 0 is treated as 1. With a limit of 3 and 3 events held, the oldest is
  // dropped before the new one is appended.
  const std::size_t limit = static_cast<std::size_t>(
      std::max<std::uint64_t>(st.config.voice_transport_event_history_limit, 1));
  while (session.event_history.size() >= limit) session.event_history.pop_front();
  // A copy goes into the history, because the event itself is moved into the broadcast on the next
  // step.
  session.event_history.push_back(event);
  // Nobody watching drops the event; publishing never waits for watchers.
  st.voice->transport_events->send(std::move(event));
}

// The state is derived from what the session holds. Both descriptions give negotiated, a local
// description alone gives negotiating, and a remote description or any candidate without a local
// description gives negotiating. Nothing gives new. No event is published when the state is
// unchanged.
void transition_transport_state(const RuntimeState& st, TransportSession& session, std::int64_t now,
                                std::string_view reason) {
  if (is_terminal(session)) return;
  std::int32_t target = kTransportNew;
  if (session.local_description) {
    target = session.remote_description ? kTransportNegotiated : kTransportNegotiating;
  } else if (session.remote_description || !session.local_candidates.empty() ||
             !session.remote_candidates.empty()) {
    target = kTransportNegotiating;
  }
  if (target == session.state) return;
  const std::int32_t from = session.state;
  session.state = target;
  session.updated_at_unix_ms = now;
  publish_transport_event(st, session, kTransportEventStateChanged,
                          {{"from", std::to_string(from)},
                           {"to", std::to_string(target)},
                           {"reason", std::string(reason)}},
                          false, now);
}

// A failure with a blank reason records kCodeTransportFailed as last_error_code, while a close
// leaves last_error_code as it was. The event summary uses the given reason, or "failed" or
// "closed".
void terminate_transport_session(const RuntimeState& st, TransportSession& session, bool failed,
                                 std::string_view reason, std::int64_t now) {
  if (is_terminal(session)) return;
  session.state = failed ? kTransportFailed : kTransportClosed;
  session.updated_at_unix_ms = now;
  // Setting the expiry to now keeps the reported lease from outliving the session.
  session.expires_at_unix_ms = now;
  session.ended_at_unix_ms = now;
  const bool blank = trim_unicode(reason).empty();
  if (failed) session.last_error_code = std::string(blank ? kCodeTransportFailed : reason);
  std::string summary_reason(!blank ? reason : failed ? "failed" : "closed");
  publish_transport_event(st, session, kTransportEventEnded,
                          {{"reason", std::move(summary_reason)}}, true, now);
}

void expire_transport_lease(const RuntimeState& st, TransportSession& session, std::int64_t now) {
  // A lease ends only once now is past its expiry time. With expiry 5000, a read at 5000 leaves
  // the session live and a read at 5001 fails it.
  if (is_terminal(session) || session.expires_at_unix_ms >= now) return;
  session.state = kTransportFailed;
  session.updated_at_unix_ms = now;
  session.expires_at_unix_ms = now;
  session.ended_at_unix_ms = now;
  session.last_error_code = std::string(kCodeLeaseExpired);
  publish_transport_event(st, session, kTransportEventEnded, {{"reason", "lease_expired"}}, true,
                          now);
}

// Scans every session for the same id under another tenant, so that the lookup can report a
// tenant-scope error instead of not-found.
bool transport_owned_by_other_tenant(const VoiceState& voice, std::string_view tenant_id,
                                     std::string_view transport_session_id) {
  return voice.transports.any_of_read([&](const std::string&, const TransportSession& session) {
    return session.transport_session_id == transport_session_id && session.tenant_id != tenant_id;
  });
}

// Terminal sessions are skipped. If several live sessions match, the result is the key of
// whichever one the scan meets first.
std::optional<std::string> find_call_transport(const VoiceState& voice, std::string_view tenant_id,
                                               std::string_view call_id,
                                               std::string_view participant_id) {
  std::optional<std::string> found;
  voice.transports.any_of_read([&](const std::string& key, const TransportSession& session) {
    if (session.tenant_id != tenant_id || session.call_id != call_id ||
        session.participant_id != participant_id || is_terminal(session)) {
      return false;
    }
    found = key;
    return true;
  });
  return found;
}

v1::Error transport_not_found_error() {
  return error_new(kCodeTransportNotFound, std::string(kTextTransportNotFound), false);
}

v1::Error transport_lookup_error(const VoiceState& voice, std::string_view tenant,
                                 std::string_view transport_session_id) {
  if (transport_owned_by_other_tenant(voice, tenant, transport_session_id)) {
    return error_tenant_scope();
  }
  return transport_not_found_error();
}

// Reads the call without holding it for writing. refuse_terminal decides whether an ended call
// counts as a refusal.
std::optional<v1::Error> check_session_call(const VoiceState& voice, std::string_view tenant,
                                            std::string_view call_id, bool refuse_terminal) {
  const Owned<bool> found =
      with_owned_entry_read(voice.calls, tenant_scoped_key(tenant, call_id), tenant, call_tenant,
                            [](const VoiceCall& call) { return call.state == kCallEnded; });
  if (!found.mine()) return call_lookup_error(voice, found, tenant, call_id);
  if (refuse_terminal && *found.value) return call_terminal_error();
  return std::nullopt;
}

std::optional<v1::Error> check_session_access(const VoiceState& voice, std::string_view tenant,
                                              std::string_view call_id,
                                              std::string_view transport_session_id,
                                              const v1::Envelope* envelope) {
  // The parts of the session the checks need, copied and released before the call is read.
  struct Copy {
    std::string tenant_id;
    std::string call_id;
    std::string participant_id;
  };
  const std::optional<Copy> copy = voice.transports.with_entry_read(
      tenant_scoped_key(tenant, transport_session_id),
      [](const TransportSession* session) -> std::optional<Copy> {
        if (session == nullptr) return std::nullopt;
        return Copy{session->tenant_id, session->call_id, session->participant_id};
      });
  // A missing session is reported as a tenant-scope error when another tenant holds that id, and
  // as not-found otherwise.
  if (!copy) return transport_lookup_error(voice, tenant, transport_session_id);
  // A session from a different call gets the same not-found error as a missing one.
  if (copy->call_id != call_id) return transport_not_found_error();
  if (auto refused = ensure_tenant_scope(copy->tenant_id, envelope)) return std::move(*refused);
  // Checked last: the session's participant is validated against the envelope through the call,
  // only after the session entry has been released.
  return require_call_participant(voice, tenant_scoped_key(tenant, call_id), copy->participant_id,
                                  envelope);
}

}  // namespace quor::runtime::voice
