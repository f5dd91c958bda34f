// CreateTransportSession: a new session with its lease, relay entry and first events; one live
// session per participant; refusals in their order.

#include <gtest/gtest.h>

#include <regex>

#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::description;
using quor::testing::EventShape;
using quor::testing::shapes;
using quor::testing::TransportFixture;
using Refusal = std::pair<std::string, std::string>;

TEST(CreateTransportSession, OpensANewSessionAndMakesItTheParticipantsMediaPath) {
  TransportFixture f;
  const std::int64_t now = f.clock->now_unix_ms();
  const std::size_t call_events = f.history("acme", "c1").size();
  v1::CreateTransportSessionRequest r;
  (*r.mutable_metadata())["k"] = "v";
  // The participant and call ids have blanks that are trimmed, and an empty session id makes the
  // service generate one.
  const auto reply = f.open("alice", " a ", "", r, " c1 ");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  const auto& s = reply.session();
  // A generated id is vts- followed by a lowercase version-4 UUID.
  EXPECT_TRUE(std::regex_match(
      s.transport_session_id(),
      std::regex("vts-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(s.call_id(), "c1");
  EXPECT_EQ(s.tenant_id(), "acme");
  EXPECT_EQ(s.participant_id(), "a");
  EXPECT_EQ(s.state(), kTransportNew);
  EXPECT_EQ(s.transport(), 1);  // the participant's, from its join
  EXPECT_EQ(s.created_at_unix_ms(), now);
  // No requested lease gives the default of 90 s; the relay entry expires with the session, and
  // its username is that expiry in whole seconds.
  EXPECT_EQ(s.expires_at_unix_ms(), now + 90000);
  EXPECT_EQ(s.metadata().at("k"), "v");
  ASSERT_EQ(s.ice_servers_size(), 1);
  EXPECT_EQ(s.ice_servers(0).expires_at_unix_ms(), s.expires_at_unix_ms());
  EXPECT_EQ(s.ice_servers(0).username(), std::to_string((now + 90000) / 1000) + ":c1:a");
  // A plain create records one event, session created in state New, with the lease in seconds and
  // the transport.
  EXPECT_EQ(shapes(f.transport_history(s.transport_session_id())),
            (std::vector<EventShape>{{kTransportEventSessionCreated,
                                      kTransportNew,
                                      {{"ttl_seconds", "90"}, {"transport", "1"}}}}));

  // Creating links the participant to the session and publishes one media-path event on the call
  // carrying exactly the session id and the transport.
  const auto p = f.participant("a");
  EXPECT_EQ(p.stream_session_id(), s.transport_session_id());
  EXPECT_EQ(p.transport(), 1);
  const auto events = f.history("acme", "c1");
  ASSERT_EQ(events.size(), call_events + 1);
  EXPECT_EQ(events.back().event_type(), kEventMediaPathUpdated);
  EXPECT_EQ(events.back().participant_id(), "a");
  EXPECT_EQ(events.back().summary().size(), 2u);
  EXPECT_EQ(events.back().summary().at("transport_session_id"), s.transport_session_id());
  EXPECT_EQ(events.back().summary().at("transport"), "1");
}

TEST(CreateTransportSession, ALocalDescriptionStartsTheNegotiation) {
  TransportFixture f;
  v1::CreateTransportSessionRequest r;
  *r.mutable_local_description() = description("", 7);  // an empty sdp is taken here
  const auto reply = f.open("alice", "a", "s1", r);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  // A local description moves the new session straight to Negotiating, stamped with now and given
  // a fresh revision id.
  EXPECT_EQ(reply.session().state(), kTransportNegotiating);
  const auto& local = reply.session().local_description();
  EXPECT_EQ(local.type(), 7);
  EXPECT_EQ(local.updated_at_unix_ms(), f.clock->now_unix_ms());
  EXPECT_TRUE(std::regex_match(local.revision_id(), std::regex("sdp-[0-9a-f-]{36}")));
  const auto events = f.transport_history("s1");
  EXPECT_EQ(shapes(events), (std::vector<EventShape>{
                                {kTransportEventSessionCreated,
                                 kTransportNew,
                                 {{"ttl_seconds", "90"}, {"transport", "1"}}},
                                {kTransportEventStateChanged,
                                 kTransportNegotiating,
                                 {{"from", "1"}, {"to", "2"}, {"reason", "session_created"}}}}));
  // The state change follows the creation as sequence 2, with the reason session_created.
  EXPECT_EQ(events[1].sequence(), 2u);
}

TEST(CreateTransportSession, TransportAndLeaseFollowTheRequest) {
  struct Case {
    std::int32_t request_transport, participant_transport;
    std::int64_t ttl;
    std::int32_t transport;
    std::int64_t lease_seconds;
  };
  // Traced: a request transport of 0 takes the participant's (1) and a nonzero one wins (3, 7); a
  // ttl of 0 gives 90 s, 5 is raised to 30, 3600 is cut to 900 and 100 is kept.
  const Case cases[] = {
      {0, 1, 0, 1, 90},
      {3, 1, 5, 3, 30},
      {7, 1, 3600, 7, 900},
      // A participant without a transport kind gets the session default, and keeps it.
      {0, 0, 100, 2, 100},
  };
  for (const Case& c : cases) {
    TransportFixture f;
    // Sets the participant's transport kind directly in the call's entry before the create.
    f.voice().calls.with_entry(tenant_scoped_key("acme", "c1"), [&](VoiceCall* call) {
      call->participants["a"].set_transport(c.participant_transport);
    });
    v1::CreateTransportSessionRequest r;
    r.set_transport(c.request_transport);
    r.set_requested_ttl_seconds(c.ttl);
    const auto reply = f.open("alice", "a", "s1", r);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.session().transport(), c.transport) << c.request_transport;
    EXPECT_EQ(reply.session().expires_at_unix_ms(),
              f.clock->now_unix_ms() + c.lease_seconds * 1000);
    EXPECT_EQ(reply.session().ice_servers(0).expires_at_unix_ms(),
              reply.session().expires_at_unix_ms());
    // The participant's transport is overwritten with the session's, so 3 or 7 replaces 1.
    EXPECT_EQ(f.participant("a").transport(), c.transport);
  }
}

TEST(CreateTransportSession, AskingAgainAnswersTheParticipantsLiveSession) {
  TransportFixture f;
  const auto first = f.open("alice", "a", "s1");
  const std::size_t call_events = f.history("acme", "c1").size();
  f.clock->set(f.clock->now_unix_ms() + 1000);
  // Through the link, then (once the link is gone) through the search of the call's sessions.
  const auto again = f.open("alice", "a", "s2");
  EXPECT_FALSE(again.has_error());
  // A second create with another requested id answers s1 instead of making s2.
  EXPECT_EQ(again.session().transport_session_id(), "s1");
  f.voice().calls.with_entry(tenant_scoped_key("acme", "c1"), [](VoiceCall* call) {
    call->participants["a"].clear_stream_session_id();
  });
  const auto found = f.open("alice", "a", "s3");
  EXPECT_EQ(found.session().transport_session_id(), "s1");
  EXPECT_EQ(f.participant("a").stream_session_id(), "s1");  // relinked
  EXPECT_FALSE(f.record("s2"));
  EXPECT_FALSE(f.record("s3"));
  // Answering the live session adds no transport or call event and does not renew it: the expiry
  // equals the first reply's although the clock moved 1000 ms.
  EXPECT_EQ(f.transport_history("s1").size(), 1u);
  EXPECT_EQ(f.history("acme", "c1").size(), call_events);
  EXPECT_EQ(first.session().expires_at_unix_ms(), found.session().expires_at_unix_ms());
}

TEST(CreateTransportSession, AStaleLinkIsClearedAndANewSessionMade) {
  TransportFixture f;
  v1::JoinCallRequest join;
  join.set_stream_session_id("nowhere");
  // The join links the participant to an id with no session behind it.
  f.join("acme", "alice", "c1", "a", join);
  const std::size_t call_events = f.history("acme", "c1").size();
  const auto reply = f.open("alice", "a", "s1");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(f.participant("a").stream_session_id(), "s1");
  // The stale link is replaced by the new session, which the one new media-path event names.
  ASSERT_EQ(f.history("acme", "c1").size(), call_events + 1);
  EXPECT_EQ(f.history("acme", "c1").back().summary().at("transport_session_id"), "s1");

  // An ended session is stale too.
  f.end_session("alice", "s1");
  v1::UpdateMediaPathRequest relink;
  relink.set_stream_session_id("s1");
  // Pointing the link back at the ended s1 leaves it stale, so a create makes s2 rather than
  // answering s1.
  f.update_media("acme", "alice", "c1", "a", relink);
  EXPECT_EQ(f.open("alice", "a", "s2").session().transport_session_id(), "s2");
}

TEST(CreateTransportSession, RefusalsInOrderLeaveNoSession) {
  TransportFixture f;
  f.join("acme", "carol", "c1", "c");
  f.leave("acme", "carol", "c1", "c");
  f.create("globex", "owner", "g1");
  f.create("acme", "owner", "done");
  f.join("acme", "alice", "done", "a");
  f.end("acme", "owner", "done");
  // Bob's session, and alice's link pointing at it.
  f.open("bob", "b", "bobs");
  f.join("acme", "dave", "c1", "d");
  v1::UpdateMediaPathRequest hijack;
  hijack.set_stream_session_id("bobs");
  // Participant d's link now names bobs, a session of another participant.
  f.update_media("acme", "dave", "c1", "d", hijack);
  // An ended session keeps its id taken until it is swept.
  f.join("acme", "erin", "c1", "e");
  f.open("erin", "e", "erins");
  // The ended session still holds the id erins.
  f.end_session("erin", "erins");

  struct Case {
    std::string tenant, principal, call, participant, session;
    Refusal expected;
  };
  const Refusal scope = {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"};
  const Refusal exists = {"QUOR_VOICE_TRANSPORT_EXISTS", "voice transport session already exists"};
  // The cases follow the checks in order: envelope tenant (empty is unauthenticated here), blank
  // participant id, the call's tenant scope, call existence, call terminal, participant in the
  // call, envelope principal, whether the principal is that participant, departure, a link to
  // another participant's session, and last a requested id already taken by a live or an ended
  // session.
  const Case cases[] = {
      {"", "alice", "c1", "a", "", {"QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"}},
      {"acme",
       "alice",
       "c1",
       " ",
       "",
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant_id is required"}},
      {"acme", "alice", "g1", "a", "", scope},
      {"acme", "alice", "nope", "a", "", {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}},
      {"acme",
       "alice",
       "done",
       "a",
       "",
       {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"}},
      {"acme",
       "alice",
       "c1",
       "zed",
       "",
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant not found in call"}},
      {"acme",
       "",
       "c1",
       "a",
       "",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for voice mutation"}},
      {"acme",
       "bob",
       "c1",
       "a",
       "",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"}},
      // The guard comes before the departure check; a departed participant is "invalid" here.
      {"acme",
       "carol",
       "c1",
       "c",
       "",
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant already left call"}},
      {"acme",
       "dave",
       "c1",
       "d",
       "",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "transport session scope mismatch"}},
      {"acme", "alice", "c1", "a", "bobs", exists},
      {"acme", "alice", "c1", "a", "erins", exists},
  };
  for (const Case& c : cases) {
    // The count of all transport sessions, to show that a refusal adds none.
    const std::size_t sessions = f.voice().transports.size();
    const auto reply = f.open(c.principal, c.participant, c.session, {}, c.call, c.tenant);
    ASSERT_TRUE(reply.has_error()) << c.call << " " << c.principal;
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.principal;
    EXPECT_FALSE(reply.has_session());
    // A refusal still completes the operation: the header reads completed and the error travels in
    // the reply.
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(f.voice().transports.size(), sessions);
  }
  // None of the refusals linked participant a to a session.
  EXPECT_EQ(f.participant("a").stream_session_id(), "");
}

TEST(CreateTransportSession, WithoutARelaySecretNoSessionIsMade) {
  // A default RuntimeConfig has no relay secret, so the create is refused with no session record
  // and no link left behind.
  TransportFixture f(RuntimeConfig{});
  const auto reply = f.open("alice", "a", "s1");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), "QUOR_VOICE_RELAY_SECRET_MISSING");
  EXPECT_FALSE(f.record("s1"));
  EXPECT_EQ(f.participant("a").stream_session_id(), "");
}

TEST(CreateTransportSession, EqualSessionIdsOfTwoTenantsStayApart) {
  TransportFixture f;
  f.create("globex", "owner", "c1");
  f.join("globex", "alice", "c1", "a");
  EXPECT_FALSE(f.open("alice", "a", "s1").has_error());
  EXPECT_FALSE(f.open("alice", "a", "s1", {}, "c1", "globex").has_error());
  // Records are looked up per tenant, so the same id resolves to each tenant's own session.
  EXPECT_EQ(f.record("s1")->tenant_id, "acme");
  EXPECT_EQ(f.record("s1", "globex")->tenant_id, "globex");
}

}  // namespace
}  // namespace quor::runtime::voice
