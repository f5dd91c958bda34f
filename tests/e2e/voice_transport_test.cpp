// The transport half of the Voice service of the real quor_runtime binary through typed gRPC
// calls: a session's life from creation through descriptions, candidates and a lease refresh to
// its end, with a transport watch following it; the relay credential checked against an
// HMAC-SHA1 computed here; the relay settings read from the environment; refused watches.
// Lease expiry is tested in-process: leases last at least 30 s and the sweeper runs once a
// minute, with no setting to shorten either.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <vector>

#include "quor/v1/voice.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

using TransportEvents = std::vector<v1::VoiceTransportEvent>;
using TransportEventReader = StreamReader<v1::VoiceTransportEvent>;

// The relay secret the runtime receives through the environment. The tests also search the reply
// and the process output for it to show that it never leaks.
constexpr const char* kSecret = "e2e relay secret";

// Standard base64 of HMAC-SHA1(key, message), by OpenSSL's one-shot HMAC and block encoder.
std::string expected_credential(const std::string& key, const std::string& message) {
  // Sized for the largest digest; SHA-1 fills only 20 bytes of it, and mac_size reports how many.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size);
  // Base64 of 20 bytes takes 28 characters, and EVP_EncodeBlock also writes a terminating NUL, so
  // 64 bytes is enough.
  unsigned char text[64];
  const int size = EVP_EncodeBlock(text, mac, static_cast<int>(mac_size));
  // EVP_EncodeBlock's return value excludes the NUL, so the string holds just the 28 characters.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Uses wall-clock time because the session reports expiries as Unix milliseconds, which this value
// brackets.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class VoiceTransportE2e : public ::testing::Test {
 protected:
  // Only the plain shared secret is given, so the relay credential must verify against kSecret.
  void SetUp() override { start({{"QUOR_VOICE_RELAY_SHARED_SECRET", std::string(kSecret)}}); }

  void start(std::map<std::string, std::optional<std::string>> env) {
    // The old runtime is destroyed before the new one starts, so a test can restart the binary
    // with other settings.
    runtime_.reset();
    RuntimeOptions options;
    options.env = std::move(env);
    runtime_ = RuntimeProcess::start(options);
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::Voice::NewStub(runtime_->channel());
  }

  // Same as the call-test helper, but always in tenant "acme".
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::Voice::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             Request request, const std::string& principal) {
    *request.mutable_envelope() = envelope("acme", principal);
    Reply reply;
    const grpc::Status status = ((*stub_).*method)(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // Call `call_id` owned by "owner" with alice as participant "a".
  void call_with_alice(const std::string& call_id) {
    v1::CreateCallRequest create;
    create.set_call_id(call_id);
    ASSERT_FALSE(call(&v1::Voice::Stub::CreateCall, create, "owner").has_error());
    v1::JoinCallRequest join;
    join.set_call_id(call_id);
    join.set_participant_id("a");
    ASSERT_FALSE(call(&v1::Voice::Stub::JoinCall, join, "alice").has_error());
  }

  // A ttl of 0 is the default; the relay test shows it still gives an expiry at least 90 s ahead.
  v1::CreateTransportSessionResponse open(const std::string& call_id, const std::string& id,
                                          std::int64_t ttl = 0) {
    v1::CreateTransportSessionRequest r;
    r.set_call_id(call_id);
    r.set_participant_id("a");
    r.set_transport_session_id(id);
    r.set_requested_ttl_seconds(ttl);
    return call(&v1::Voice::Stub::CreateTransportSession, r, "alice");
  }

  std::unique_ptr<TransportEventReader> watch(const std::string& principal,
                                              const std::string& call_id,
                                              const std::string& session_id,
                                              std::int64_t from = 0) {
    v1::WatchTransportEventsRequest r;
    *r.mutable_envelope() = envelope("acme", principal);
    r.set_call_id(call_id);
    r.set_transport_session_id(session_id);
    r.set_from_sequence(from);
    return std::make_unique<TransportEventReader>(
        [&](grpc::ClientContext* c) { return stub_->WatchTransportEvents(c, r); });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Voice::Stub> stub_;
};

TEST_F(VoiceTransportE2e, ASessionFromCreationToItsEndWithAWatcherFollowingIt) {
  call_with_alice("standup");
  // Reading the clock before and after the call brackets the expiry: it must fall within [before +
  // 120000, after + 120000], so the requested 120 s is applied exactly.
  const std::int64_t before = wall_ms();
  const auto created = open("standup", "s1", 120);
  const std::int64_t after = wall_ms();
  ASSERT_FALSE(created.has_error()) << created.error().message();
  const auto& session = created.session();
  EXPECT_EQ(session.state(), 1);
  EXPECT_GE(session.expires_at_unix_ms(), before + 120000);
  EXPECT_LE(session.expires_at_unix_ms(), after + 120000);

  auto reader = watch("alice", "standup", "s1");
  // Waiting for the creation event confirms that the stream is live before the session changes.
  ASSERT_TRUE(reader->wait_for([](const TransportEvents& e) { return !e.empty(); }));

  v1::SetTransportDescriptionRequest describe;
  describe.set_call_id("standup");
  describe.set_transport_session_id("s1");
  describe.set_side(1);
  describe.mutable_description()->set_type(1);
  describe.mutable_description()->set_sdp("v=0 offer");
  const auto described = call(&v1::Voice::Stub::SetTransportDescription, describe, "alice");
  ASSERT_FALSE(described.has_error()) << described.error().message();
  // A description on side 1 of type 1 moves the session to state 2.
  EXPECT_EQ(described.session().state(), 2);

  v1::AddTransportCandidateRequest add;
  add.set_call_id("standup");
  add.set_transport_session_id("s1");
  add.set_side(2);
  add.mutable_candidate()->set_candidate("candidate:1 1 udp 2122260223 10.0.0.2 40000 typ host");
  add.mutable_candidate()->set_sdp_mid("0");
  add.mutable_candidate()->set_sdp_mline_index(3);
  const auto added = call(&v1::Voice::Stub::AddTransportCandidate, add, "alice");
  ASSERT_FALSE(added.has_error()) << added.error().message();
  // A candidate sent for side 2 lands in remote_candidates, and its mline index 3 is kept even
  // though its sdp_mid is "0".
  ASSERT_EQ(added.session().remote_candidates_size(), 1);
  EXPECT_EQ(added.session().remote_candidates(0).sdp_mline_index(), 3);

  // Reuses the earlier request and changes only side, type and sdp, so the call and session ids
  // stay the same.
  describe.set_side(2);
  describe.mutable_description()->set_type(2);
  describe.mutable_description()->set_sdp("v=0 answer");
  const auto answered = call(&v1::Voice::Stub::SetTransportDescription, describe, "alice");
  EXPECT_EQ(answered.session().state(), 3);

  // Only the session's own participant may touch it.
  add.mutable_candidate()->set_candidate("candidate:2");
  // "owner" owns the call but is not the session's participant, so the refusal comes back as a
  // domain error, and it adds no event: the tally below has eight.
  const auto foreign = call(&v1::Voice::Stub::AddTransportCandidate, add, "owner");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_PARTICIPANT_SCOPE");

  v1::RefreshTransportLeaseRequest refresh;
  refresh.set_call_id("standup");
  refresh.set_transport_session_id("s1");
  refresh.set_requested_ttl_seconds(300);
  const auto refreshed = call(&v1::Voice::Stub::RefreshTransportLease, refresh, "alice");
  ASSERT_FALSE(refreshed.has_error()) << refreshed.error().message();
  ASSERT_EQ(refreshed.session().ice_servers_size(), 1);
  // Refreshing the lease issues a new relay entry with a different relay_id; `session` still
  // refers to the creation reply, which stays alive.
  EXPECT_NE(refreshed.session().ice_servers(0).relay_id(), session.ice_servers(0).relay_id());

  v1::EndTransportSessionRequest end;
  end.set_call_id("standup");
  end.set_transport_session_id("s1");
  const auto ended = call(&v1::Voice::Stub::EndTransportSession, end, "alice");
  ASSERT_FALSE(ended.has_error()) << ended.error().message();
  EXPECT_EQ(ended.session().state(), 5);

  // created, description + state, candidate, description + state, refresh, ended
  const auto status = reader->wait_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok()) << status->error_message();
  const TransportEvents events = reader->items();
  ASSERT_EQ(events.size(), 8u);
  // Each description produces two events, the description itself and a state change, which is why
  // types 2 and 5 appear twice.
  const std::vector<std::int32_t> types = {1, 2, 5, 3, 2, 5, 4, 6};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence(), i + 1);
    EXPECT_EQ(events[i].event_type(), types[i]) << i;
  }
  EXPECT_EQ(events.back().summary().at("reason"), "closed");
  EXPECT_TRUE(events.back().terminal());

  // The participant no longer points at it; a replay from 6 gives the last two.
  v1::GetCallRequest get;
  get.set_call_id("standup");
  // Ending the session clears the participant's stream_session_id, so no participant still points
  // at it.
  EXPECT_EQ(
      call(&v1::Voice::Stub::GetCall, get, "owner").call().participants(0).stream_session_id(), "");
  // Replaying from 6 returns only sequences 7 and 8, then closes because the session has ended.
  auto replay = watch("alice", "standup", "s1", 6);
  ASSERT_TRUE(replay->wait_status().value_or(grpc::Status::CANCELLED).ok());
  ASSERT_EQ(replay->items().size(), 2u);
  EXPECT_EQ(replay->items()[0].sequence(), 7u);
}

TEST_F(VoiceTransportE2e, TheRelayCredentialIsTheHmacSha1OfItsUsername) {
  call_with_alice("relay");
  const std::int64_t before = wall_ms();
  // An empty session id and a ttl of 0 are both accepted.
  const auto created = open("relay", "", 0);
  ASSERT_FALSE(created.has_error()) << created.error().message();
  ASSERT_EQ(created.session().ice_servers_size(), 1);
  const auto& server = created.session().ice_servers(0);
  // The relay credential expires with the session.
  EXPECT_EQ(server.expires_at_unix_ms(), created.session().expires_at_unix_ms());
  EXPECT_GE(server.expires_at_unix_ms(), before + 90000);
  // The username is the expiry in whole seconds, the call id and the participant, e.g. an expiry
  // of 123456789 ms gives "123456:relay:a".
  const std::string expiry = std::to_string(server.expires_at_unix_ms() / 1000);
  EXPECT_EQ(server.username(), expiry + ":relay:a");
  // Recomputes HMAC-SHA1 over that username with kSecret, so any change to the username format or
  // the key breaks the match.
  EXPECT_EQ(server.credential(), expected_credential(kSecret, server.username()));
  // 28 characters is the base64 length of a 20-byte SHA-1 digest.
  EXPECT_EQ(server.credential().size(), 28u);
  // rfind(prefix, 0) == 0 is a starts-with test, also used for the URLs below.
  EXPECT_EQ(server.relay_id().rfind("relay-", 0), 0u);
  ASSERT_EQ(server.urls_size(), 2);
  EXPECT_EQ(server.urls(0).rfind("stun:", 0), 0u);
  EXPECT_EQ(server.urls(1).rfind("turn:", 0), 0u);
  EXPECT_NE(server.urls(1).find(":3478?transport=udp"), std::string::npos);
  // The secret itself goes nowhere.
  EXPECT_EQ(created.SerializeAsString().find(kSecret), std::string::npos);
  EXPECT_EQ(runtime_->stdout_text().find(kSecret), std::string::npos);
  EXPECT_EQ(runtime_->stderr_text().find(kSecret), std::string::npos);
}

TEST_F(VoiceTransportE2e, RelaySettingsComeFromTheEnvironment) {
  // The PRIMARY secret takes precedence over the plain one and is trimmed, so " primary " signs as
  // "primary". The URL list is split on commas, each entry is trimmed and empty entries are
  // dropped.
  start({{"QUOR_VOICE_RELAY_SHARED_SECRET", std::string("fallback")},
         {"QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY", std::string(" primary ")},
         {"QUOR_VOICE_ICE_URLS", std::string(" turn:a:3478 , ,stun:b:3478")}});
  call_with_alice("urls");
  const auto created = open("urls", "s1");
  ASSERT_FALSE(created.has_error()) << created.error().message();
  const auto& server = created.session().ice_servers(0);
  EXPECT_EQ(std::vector<std::string>(server.urls().begin(), server.urls().end()),
            (std::vector<std::string>{"turn:a:3478", "stun:b:3478"}));
  EXPECT_EQ(server.credential(), expected_credential("primary", server.username()));

  // Without a secret no session can be opened.
  start({});
  call_with_alice("none");
  const auto refused = open("none", "s1");
  EXPECT_EQ(refused.error().code(), "QUOR_VOICE_RELAY_SECRET_MISSING");
  // The refusal comes before any session exists, so the reply carries no session.
  EXPECT_FALSE(refused.has_session());
}

TEST_F(VoiceTransportE2e, RefusedWatchesEndWithTheirStatus) {
  call_with_alice("private");
  ASSERT_FALSE(open("private", "s1").has_error());
  struct Case {
    std::string principal, session;
    grpc::StatusCode code;
  };
  // An unknown session gives NOT_FOUND. "owner" owns the call but not the session, so that watch
  // gives PERMISSION_DENIED, ending with that status and no events.
  for (const Case& c : {Case{"alice", "missing", grpc::StatusCode::NOT_FOUND},
                        Case{"owner", "s1", grpc::StatusCode::PERMISSION_DENIED}}) {
    auto reader = watch(c.principal, "private", c.session);
    const auto status = reader->wait_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), c.code) << c.session;
    EXPECT_TRUE(reader->items().empty());
  }
}

}  // namespace
}  // namespace quor::testing
