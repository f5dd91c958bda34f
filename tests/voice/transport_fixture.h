/*
 * Builds a voice fixture whose configuration carries a relay shared secret. Each transport session
 * handler gets a helper that fills the request envelope with a tenant and principal, sets the call
 * and session ids, and runs the handler in-process through call_unary on the fixture's context.
 * Unless the scene is turned off, the constructor creates call c1 under acme owned by owner, with
 * alice as a and bob as b, which is why most helpers default to c1 and acme. record and
 * transport_history read the registry directly, showing stored state that no reply carries, and
 * EventShape with shapes turns events into comparable rows.
 */
#pragma once
// A voice fixture with a relay secret configured and short ways to run the transport session
// operations in-process. The starting scene: call c1 of acme owned by "owner", with alice as
// participant "a" and bob as participant "b"; each helper acts as the given principal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/voice.pb.h"
#include "services/voice/call_registry.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "services/voice/voice_transport.h"
#include "voice/voice_fixture.h"

namespace quor::testing {

inline constexpr const char* kRelaySecret = "relay-shared-secret";

// Takes the configuration by value, so a test can set other fields first and still get the secret
// added.
inline runtime::RuntimeConfig relay_config(runtime::RuntimeConfig config = {}) {
  std::string secret = kRelaySecret;
  config.voice_relay.shared_secret = runtime::SecretText(secret);
  return config;
}

struct TransportFixture : VoiceFixture {
  // Passing scene as false skips creating c1 and its participants, for tests that only need the
  // configuration.
  explicit TransportFixture(runtime::RuntimeConfig config = relay_config(), bool scene = true)
      : VoiceFixture(std::move(config)) {
    if (!scene) return;
    create("acme", "owner", "c1");
    join("acme", "alice", "c1", "a");
    join("acme", "bob", "c1", "b");
  }

  // r is taken by value so a caller can preset fields such as the requested TTL; the call,
  // participant and session ids set here replace any the caller put in r.
  v1::CreateTransportSessionResponse open(const std::string& principal,
                                          const std::string& participant,
                                          const std::string& session_id = "",
                                          v1::CreateTransportSessionRequest r = {},
                                          const std::string& call_id = "c1",
                                          const std::string& tenant = "acme") {
    r = with_envelope(std::move(r), tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_id(participant);
    r.set_transport_session_id(session_id);
    return call_unary(ctx, runtime::voice::handle_create_transport_session, std::move(r));
  }

  v1::GetTransportSessionResponse get_session(const std::string& principal,
                                              const std::string& session_id,
                                              const std::string& call_id = "c1",
                                              const std::string& tenant = "acme") {
    auto r = with_envelope(v1::GetTransportSessionRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    return call_unary(ctx, runtime::voice::handle_get_transport_session, std::move(r));
  }

  // description is optional so a test can send a request whose description field is never set,
  // which the handler refuses as missing.
  v1::SetTransportDescriptionResponse describe(
      const std::string& principal, const std::string& session_id, std::int32_t side,
      std::optional<v1::VoiceSessionDescription> description, const std::string& call_id = "c1",
      const std::string& tenant = "acme") {
    auto r = with_envelope(v1::SetTransportDescriptionRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    r.set_side(side);
    if (description) *r.mutable_description() = *description;
    return call_unary(ctx, runtime::voice::handle_set_transport_description, std::move(r));
  }

  // Mirrors describe for ICE candidates: a missing candidate leaves the field unset.
  v1::AddTransportCandidateResponse add_candidate(const std::string& principal,
                                                  const std::string& session_id, std::int32_t side,
                                                  std::optional<v1::VoiceIceCandidate> candidate,
                                                  const std::string& call_id = "c1",
                                                  const std::string& tenant = "acme") {
    auto r = with_envelope(v1::AddTransportCandidateRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    r.set_side(side);
    if (candidate) *r.mutable_candidate() = *candidate;
    return call_unary(ctx, runtime::voice::handle_add_transport_candidate, std::move(r));
  }

  // The default of 0 is sent as is; under the lease rule tested in transport_lease_seconds, a
  // non-positive request gets the default lease.
  v1::RefreshTransportLeaseResponse refresh(const std::string& principal,
                                            const std::string& session_id,
                                            std::int64_t requested_ttl_seconds = 0,
                                            const std::string& call_id = "c1",
                                            const std::string& tenant = "acme") {
    auto r = with_envelope(v1::RefreshTransportLeaseRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    r.set_requested_ttl_seconds(requested_ttl_seconds);
    return call_unary(ctx, runtime::voice::handle_refresh_transport_lease, std::move(r));
  }

  // failed chooses between ending the session as failed or as closed, and reason is passed through
  // untouched.
  v1::EndTransportSessionResponse end_session(const std::string& principal,
                                              const std::string& session_id, bool failed = false,
                                              const std::string& reason = "",
                                              const std::string& call_id = "c1",
                                              const std::string& tenant = "acme") {
    auto r = with_envelope(v1::EndTransportSessionRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    r.set_failed(failed);
    r.set_reason(reason);
    return call_unary(ctx, runtime::voice::handle_end_transport_session, std::move(r));
  }

  // The session's record as stored; nothing when it is not in the registry.
  std::optional<runtime::voice::TransportSession> record(const std::string& session_id,
                                                         const std::string& tenant = "acme") {
    // Sessions are keyed by tenant and id together, so the same id under another tenant is not
    // found here.
    return voice().transports.get(runtime::voice::tenant_scoped_key(tenant, session_id));
  }

  std::vector<v1::VoiceTransportEvent> transport_history(const std::string& session_id,
                                                         const std::string& tenant = "acme") {
    auto r = record(session_id, tenant);
    // An unknown session gives an empty history rather than a test failure; otherwise the stored
    // events are copied out.
    if (!r) return {};
    return {r->event_history.begin(), r->event_history.end()};
  }

  // The participant's entry in the call's view.
  v1::CallParticipant participant(const std::string& participant_id,
                                  const std::string& call_id = "c1") {
    // Reads the call through the get handler under acme and scans its participants; when none
    // matches, the test is marked failed and an empty participant is returned so the caller can
    // carry on.
    const auto reply = get("acme", call_id);
    for (const auto& p : reply.call().participants()) {
      if (p.participant_id() == participant_id) return p;
    }
    ADD_FAILURE() << "no participant " << participant_id;
    return {};
  }
};

// type defaults to 1; the tests only see it again as the sdp_type in event summaries.
inline v1::VoiceSessionDescription description(const std::string& sdp, std::int32_t type = 1) {
  v1::VoiceSessionDescription d;
  d.set_type(type);
  d.set_sdp(sdp);
  return d;
}

inline v1::VoiceIceCandidate candidate(const std::string& text, const std::string& mid = "0",
                                       std::int32_t mline = 0) {
  v1::VoiceIceCandidate c;
  c.set_candidate(text);
  c.set_sdp_mid(mid);
  c.set_sdp_mline_index(mline);
  return c;
}

// Event type, state and summary of a transport event, for comparing with a table row.
struct EventShape {
  std::int32_t type;
  std::int32_t state;
  // A std::map makes the comparison independent of the order in which the proto map yields its
  // entries.
  std::map<std::string, std::string> summary;
  bool operator==(const EventShape&) const = default;
};

inline std::vector<EventShape> shapes(const std::vector<v1::VoiceTransportEvent>& events) {
  std::vector<EventShape> out;
  for (const auto& e : events) {
    // Keeps only the event type, state and summary, leaving out sequence and timestamps so
    // expected rows can be written without them.
    out.push_back({e.event_type(), e.state(), {e.summary().begin(), e.summary().end()}});
  }
  return out;
}

// Lets gtest print an EventShape when an EXPECT_EQ on shape vectors fails.
inline std::ostream& operator<<(std::ostream& os, const EventShape& e) {
  os << "{" << e.type << " state " << e.state;
  for (const auto& [k, v] : e.summary) os << " " << k << "=" << v;
  return os << "}";
}

}  // namespace quor::testing
