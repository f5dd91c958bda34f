// AddTransportCandidate, RefreshTransportLease and EndTransportSession, and the closing of a
// call's sessions when participants leave or the call ends.

#include <gtest/gtest.h>

#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::candidate;
using quor::testing::code_and_message;
using quor::testing::EventShape;
using quor::testing::relay_config;
using quor::testing::shapes;
using quor::testing::TransportFixture;
using Refusal = std::pair<std::string, std::string>;

// One session, s1, opened for participant a, with the clock then moved 1000 ms on, so a time a
// test compares with now() comes from a later update, not from the creation.
struct OneSession : TransportFixture {
  explicit OneSession(RuntimeConfig config = relay_config()) : TransportFixture(std::move(config)) {
    open("alice", "a", "s1");
    clock->set(clock->now_unix_ms() + 1000);
  }
  std::int64_t now() const { return clock->now_unix_ms(); }
};

TEST(AddTransportCandidate, TheFirstCandidateStartsTheNegotiationAndRenewsTheLease) {
  OneSession f;
  // The session and call ids have blanks that are trimmed. A remote candidate on a New session
  // moves it to Negotiating, stamps its gathered time with now and renews the lease to now + 90
  // 000 ms.
  const auto reply = f.add_candidate("alice", " s1 ", kSideRemote, candidate("cand 1"), " c1 ");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.session().state(), kTransportNegotiating);
  ASSERT_EQ(reply.session().remote_candidates_size(), 1);
  EXPECT_EQ(reply.session().remote_candidates(0).gathered_at_unix_ms(), f.now());
  EXPECT_EQ(reply.session().expires_at_unix_ms(), f.now() + 90000);
  const auto events = f.transport_history("s1");
  // The first history entry is the creation; the candidate event is recorded while the state is
  // still New, and only then comes the state change, with the reason candidate_added.
  EXPECT_EQ(shapes({events.begin() + 1, events.end()}),
            (std::vector<EventShape>{
                {kTransportEventCandidateAdded,
                 kTransportNew,
                 {{"side", "2"}, {"local_candidates", "0"}, {"remote_candidates", "1"}}},
                {kTransportEventStateChanged,
                 kTransportNegotiating,
                 {{"from", "1"}, {"to", "2"}, {"reason", "candidate_added"}}}}));
}

TEST(AddTransportCandidate, ARepeatIsKeptOnceAndStillRenewsTheLease) {
  OneSession f;
  auto first = candidate("cand 1", "0", 0);
  first.set_gathered_at_unix_ms(5);
  f.add_candidate("alice", "s1", kSideLocal, first);
  // Moving the clock shows that the repeat renews the lease from the later now.
  f.clock->set(f.now() + 1000);
  // Differs only in what the comparison leaves out.
  auto repeat = first;
  repeat.set_username_fragment("ufrag");
  repeat.set_gathered_at_unix_ms(0);
  // The repeat matches the stored candidate, so the side keeps one entry with the first add's
  // gathered time of 5, yet a candidate-added event is still recorded and the lease renewed.
  const auto again = f.add_candidate("alice", "s1", kSideLocal, repeat);
  ASSERT_FALSE(again.has_error());
  ASSERT_EQ(again.session().local_candidates_size(), 1);
  EXPECT_EQ(again.session().local_candidates(0).gathered_at_unix_ms(), 5);
  EXPECT_EQ(again.session().expires_at_unix_ms(), f.now() + 90000);
  const auto last = f.transport_history("s1").back();
  EXPECT_EQ(last.event_type(), kTransportEventCandidateAdded);
  EXPECT_EQ(last.summary().at("local_candidates"), "1");
  // Another line index or media id is another candidate.
  f.add_candidate("alice", "s1", kSideLocal, candidate("cand 1", "0", 1));
  const auto third = f.add_candidate("alice", "s1", kSideLocal, candidate("cand 1", "1", 0));
  EXPECT_EQ(third.session().local_candidates_size(), 3);
}

TEST(AddTransportCandidate, EachSideHoldsAtMostTheLimit) {
  // A configured limit of 0 acts as 1, so the loop tests limits of 1 and 3.
  for (const std::uint64_t configured : {0u, 3u}) {
    RuntimeConfig config = relay_config();
    config.voice_candidate_limit = configured;
    OneSession f(config);
    const auto limit = static_cast<int>(std::max<std::uint64_t>(configured, 1));
    for (int i = 0; i < limit; ++i) {
      ASSERT_FALSE(f.add_candidate("alice", "s1", kSideLocal, candidate("c" + std::to_string(i)))
                       .has_error());
    }
    // The add past the limit is refused, but the reply still carries the session with that side
    // unchanged.
    const auto full = f.add_candidate("alice", "s1", kSideLocal, candidate("one more"));
    ASSERT_TRUE(full.has_error());
    EXPECT_EQ(code_and_message(full.error()),
              Refusal("QUOR_VOICE_CANDIDATE_LIMIT", "voice transport candidate limit exceeded"));
    EXPECT_EQ(full.session().local_candidates_size(), limit);
    // A repeat on the full side, and the other side, still succeed.
    EXPECT_FALSE(f.add_candidate("alice", "s1", kSideLocal, candidate("c0")).has_error());
    EXPECT_FALSE(f.add_candidate("alice", "s1", kSideRemote, candidate("r")).has_error());
  }
}

TEST(AddTransportCandidate, RefusalsInOrder) {
  OneSession f;
  f.open("bob", "b", "sb");
  f.end_session("bob", "sb");
  f.create("acme", "owner", "done");
  f.join("acme", "alice", "done", "a");
  f.open("alice", "a", "sd", {}, "done");
  f.end("acme", "owner", "done");
  f.create("globex", "owner", "g1");
  struct Case {
    std::string principal, call, session;
    std::int32_t side;
    std::optional<v1::VoiceIceCandidate> candidate;
    Refusal expected;
    bool view;
  };
  const Refusal side = {"QUOR_VOICE_INVALID_CANDIDATE_SIDE",
                        "candidate side must be local or remote"};
  const Refusal empty = {"QUOR_VOICE_INVALID_CANDIDATE", "candidate must not be empty"};
  const auto good = candidate("cand");
  // The cases follow the checks in order: the call's tenant scope (g1 lives in the other tenant),
  // call existence, call terminal, session existence, whether the principal is the session's
  // participant, session terminal, and only then side and candidate. Sides 0 and 7 fail; blanks
  // and a missing candidate both count as empty. view marks the refusals that still return the
  // session, those from the session-terminal check on.
  const Case cases[] = {
      {"alice",
       "g1",
       "s1",
       1,
       good,
       {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
       false},
      {"alice",
       "nope",
       "s1",
       1,
       good,
       {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"},
       false},
      {"alice",
       "done",
       "sd",
       1,
       good,
       {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"},
       false},
      {"alice",
       "c1",
       "nope",
       1,
       good,
       {"QUOR_VOICE_TRANSPORT_NOT_FOUND", "voice transport session not found"},
       false},
      {"owner",
       "c1",
       "s1",
       1,
       good,
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
       false},
      {"bob",
       "c1",
       "sb",
       1,
       good,
       {"QUOR_VOICE_TRANSPORT_TERMINAL", "voice transport session already terminal"},
       true},
      {"alice", "c1", "s1", 0, good, side, true},
      {"alice", "c1", "s1", 7, good, side, true},
      {"alice", "c1", "s1", 1, candidate(" \t"), empty, true},
      {"alice", "c1", "s1", 2, std::nullopt, empty, true},
  };
  for (const Case& c : cases) {
    const auto before = f.record(c.session);
    const auto reply = f.add_candidate(c.principal, c.session, c.side, c.candidate, c.call);
    ASSERT_TRUE(reply.has_error()) << c.call << " " << c.session << " " << c.side;
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.session << " " << c.side;
    EXPECT_EQ(reply.has_session(), c.view);
    // No refusal may advance the session's event sequence or move its lease; before is empty for
    // an id with no record.
    if (before) {
      EXPECT_EQ(f.record(c.session)->event_sequence, before->event_sequence);
      EXPECT_EQ(f.record(c.session)->expires_at_unix_ms, before->expires_at_unix_ms);
    }
  }
}

TEST(RefreshTransportLease, ANewLeaseWithAFreshRelayEntry) {
  struct Case {
    std::int64_t requested, seconds;
  };
  // Traced: a requested lease of -5 or 0 falls back to 90 s, 10 is raised to 30, 300 is kept and
  // 5000 is cut to 900.
  for (const Case c : {Case{-5, 90}, Case{0, 90}, Case{10, 30}, Case{300, 300}, Case{5000, 900}}) {
    OneSession f;
    const auto old_relay = f.record("s1")->ice_servers.at(0).relay_id();
    const auto reply = f.refresh("alice", "s1", c.requested);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.session().expires_at_unix_ms(), f.now() + c.seconds * 1000) << c.requested;
    ASSERT_EQ(reply.session().ice_servers_size(), 1);
    const auto& server = reply.session().ice_servers(0);
    EXPECT_NE(server.relay_id(), old_relay);
    // The username is the new expiry in whole seconds.
    EXPECT_EQ(server.username(), std::to_string((f.now() + c.seconds * 1000) / 1000) + ":c1:a");
    EXPECT_EQ(shapes({f.transport_history("s1").back()}),
              (std::vector<EventShape>{{kTransportEventLeaseRefreshed,
                                        kTransportNew,
                                        {{"ttl_seconds", std::to_string(c.seconds)}}}}));
  }
}

TEST(RefreshTransportLease, WithoutASecretTheOldLeaseAndEntryStay) {
  OneSession f;
  f.state().config.voice_relay.shared_secret = SecretText();
  const auto before = *f.record("s1");
  const auto reply = f.refresh("alice", "s1", 300);
  // The refusal still returns the session with its old expiry and old relay entry, and records no
  // event.
  EXPECT_EQ(reply.error().code(), "QUOR_VOICE_RELAY_SECRET_MISSING");
  EXPECT_EQ(reply.session().expires_at_unix_ms(), before.expires_at_unix_ms);
  EXPECT_EQ(reply.session().ice_servers(0).relay_id(), before.ice_servers.at(0).relay_id());
  EXPECT_EQ(f.record("s1")->event_sequence, before.event_sequence);
  // An expired session is terminal before any credential is asked for.
  f.clock->set(before.expires_at_unix_ms + 1);
  EXPECT_EQ(f.refresh("alice", "s1").error().code(), "QUOR_VOICE_TRANSPORT_TERMINAL");
}

TEST(EndTransportSession, EndsTheSessionAndDetachesItsParticipant) {
  struct Case {
    bool failed;
    std::string reason;
    std::int32_t state;
    std::string last_error_code, summary_reason;
  };
  // Traced: a failure reason with content is stored untrimmed as the error code and summary
  // reason; a reason of blanks gives the default code and the reason failed; a close stores no
  // code and the reason closed. Every end sets the expiry to now.
  const Case cases[] = {
      {true, " R ", kTransportFailed, " R ", " R "},
      {true, "  ", kTransportFailed, "QUOR_VOICE_TRANSPORT_FAILED", "failed"},
      {false, "", kTransportClosed, "", "closed"},
  };
  for (const Case& c : cases) {
    OneSession f;
    const std::size_t call_events = f.history("acme", "c1").size();
    const auto reply = f.end_session("alice", "s1", c.failed, c.reason);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.session().state(), c.state);
    EXPECT_EQ(reply.session().last_error_code(), c.last_error_code);
    EXPECT_EQ(reply.session().expires_at_unix_ms(), f.now());
    EXPECT_EQ(f.transport_history("s1").back().summary().at("reason"), c.summary_reason);
    // Ending clears the participant's link and adds one media-path event to the call, with an
    // empty transport session id.
    EXPECT_EQ(f.participant("a").stream_session_id(), "");
    const auto events = f.history("acme", "c1");
    ASSERT_EQ(events.size(), call_events + 1);
    EXPECT_EQ(events.back().event_type(), kEventMediaPathUpdated);
    EXPECT_EQ(events.back().participant_id(), "a");
    EXPECT_EQ(events.back().summary().at("transport_session_id"), "");

    // Again: no error, no change, no event.
    f.clock->set(f.now() + 5);
    // A second end, with the failure flag flipped and another reason, changes nothing: same state
    // and updated time, two transport events (created and ended), no new call event.
    const auto again = f.end_session("alice", "s1", !c.failed, "other");
    EXPECT_FALSE(again.has_error());
    EXPECT_EQ(again.session().state(), c.state);
    EXPECT_EQ(again.session().updated_at_unix_ms(), reply.session().updated_at_unix_ms());
    EXPECT_EQ(f.transport_history("s1").size(), 2u);
    EXPECT_EQ(f.history("acme", "c1").size(), call_events + 1);
  }
}

TEST(EndTransportSession, LeavesAParticipantThatMovedOnAlone) {
  OneSession f;
  v1::UpdateMediaPathRequest moved;
  moved.set_stream_session_id("elsewhere");
  // The participant's link now names another id, so ending s1 must neither clear it nor publish a
  // call event.
  f.update_media("acme", "alice", "c1", "a", moved);
  const std::size_t call_events = f.history("acme", "c1").size();
  EXPECT_FALSE(f.end_session("alice", "s1").has_error());
  EXPECT_EQ(f.participant("a").stream_session_id(), "elsewhere");
  EXPECT_EQ(f.history("acme", "c1").size(), call_events);
}

TEST(EndTransportSession, AnEndedCallsSessionEndsWithoutTouchingTheCall) {
  OneSession f;
  // Ending the call closes the session but leaves the participant pointing at it.
  f.end("acme", "owner", "c1");
  ASSERT_EQ(f.participant("a").stream_session_id(), "s1");
  const auto call_before = f.get("acme", "c1").call();
  const std::size_t call_events = f.history("acme", "c1").size();
  f.clock->set(f.now() + 5);
  // The call's end already closed the session, so this failed end with a reason still reports
  // Closed.
  const auto reply = f.end_session("alice", "s1", true, "late");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.session().state(), kTransportClosed);
  // Nothing after the call's terminal event.
  EXPECT_EQ(f.get("acme", "c1").call().SerializeAsString(), call_before.SerializeAsString());
  EXPECT_EQ(f.history("acme", "c1").size(), call_events);
  EXPECT_TRUE(f.history("acme", "c1").back().terminal());
  // Candidates are refused on it.
  EXPECT_EQ(f.add_candidate("alice", "s1", kSideLocal, candidate("c")).error().code(),
            "QUOR_VOICE_CALL_TERMINAL");
}

TEST(EndCallTransports, EndingACallClosesItsOpenSessionsOnly) {
  OneSession f;
  // Setup: a second session in c1, a session of the same participant in c2 of this tenant, and a
  // session s1 in the other tenant's call c1, which shares both ids with this tenant's.
  f.open("bob", "b", "sb");
  f.create("acme", "owner", "c2");
  f.join("acme", "alice", "c2", "a");
  f.open("alice", "a", "other", {}, "c2");
  f.create("globex", "owner", "c1");
  f.join("globex", "alice", "c1", "a");
  f.open("alice", "a", "s1", {}, "c1", "globex");
  // A failed session keeps its failure.
  f.end_session("bob", "sb", true, "broken");
  // Ending the call closes s1 with the reason call_ended; sb, already failed, gets no further
  // event and keeps its error code.
  f.end("acme", "owner", "c1");
  const auto s1 = *f.record("s1");
  EXPECT_EQ(s1.state, kTransportClosed);
  EXPECT_EQ(f.transport_history("s1").back().summary().at("reason"), "call_ended");
  EXPECT_EQ(f.record("sb")->last_error_code, "broken");
  EXPECT_EQ(f.transport_history("sb").back().summary().at("reason"), "broken");
  // Sessions of another call, and those under the other tenant with the same ids, stay New.
  EXPECT_EQ(f.record("other")->state, kTransportNew);
  EXPECT_EQ(f.record("s1", "globex")->state, kTransportNew);
}

TEST(EndCallTransports, LeavingClosesOnlyTheLeaversSessions) {
  OneSession f;
  f.open("bob", "b", "sb");
  // Only the leaver's session closes, with the reason participant_left.
  f.leave("acme", "alice", "c1", "a");
  EXPECT_EQ(f.record("s1")->state, kTransportClosed);
  EXPECT_EQ(f.transport_history("s1").back().summary().at("reason"), "participant_left");
  EXPECT_EQ(f.record("sb")->state, kTransportNew);
  // The last leave ends the call too; bob's session is closed as his.
  f.leave("acme", "bob", "c1", "b");
  EXPECT_EQ(f.record("sb")->state, kTransportClosed);
  EXPECT_EQ(f.transport_history("sb").back().summary().at("reason"), "participant_left");
  // The second session was closed by its owner's leave, so its history has the creation and one
  // close, with no second close from the call's end.
  EXPECT_EQ(f.transport_history("sb").size(), 2u);
}

}  // namespace
}  // namespace quor::runtime::voice
