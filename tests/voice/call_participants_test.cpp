// JoinCall, LeaveCall and UpdateMediaPath.

#include <gtest/gtest.h>

#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::VoiceFixture;
using Refusal = std::pair<std::string, std::string>;

// Linear scan by participant id, returning null when absent. The pointer points into the view, so
// it must not outlive the reply holding it. The use at the limit test reads it within the same
// expression.
const v1::CallParticipant* find(const v1::VoiceCallView& view, const std::string& id) {
  for (const auto& p : view.participants()) {
    if (p.participant_id() == id) return &p;
  }
  return nullptr;
}

// A join trims the tenant, principal and call ids. An empty participant id falls back to the
// principal. The node id keeps its leading space, so it is stored verbatim. An unset transport
// becomes the participant default. The first joiner's codec becomes the call's negotiated codec,
// and the join event's summary holds exactly node_id and stream_session_id.
TEST(JoinCall, FirstJoinActivatesTheCallAndFillsTheEntry) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.clock->set(5000);
  v1::JoinCallRequest r;
  r.set_node_id(" n1");
  r.set_stream_session_id("s1");
  r.set_muted(true);
  r.mutable_codec_profile()->set_codec("opus");
  const auto reply = f.join("acme", " alice ", " c1 ", "", r);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.call().state(), kCallActive);
  EXPECT_EQ(reply.call().updated_at_unix_ms(), 5000);
  EXPECT_EQ(reply.call().negotiated_codec().codec(), "opus");
  const auto* p = find(reply.call(), "alice");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->principal_id(), "alice");
  EXPECT_EQ(p->node_id(), " n1");
  EXPECT_EQ(p->transport(), kTransportParticipantDefault);
  EXPECT_EQ(p->stream_session_id(), "s1");
  EXPECT_TRUE(p->muted());
  EXPECT_EQ(p->joined_at_unix_ms(), 5000);
  EXPECT_EQ(p->last_updated_unix_ms(), 5000);
  EXPECT_FALSE(p->has_left_at_unix_ms());

  const auto events = f.history("acme", "c1");
  // There are two events: the call's creation and this join.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event_type(), kEventParticipantJoined);
  EXPECT_EQ(events[1].state(), kCallActive);
  EXPECT_EQ(events[1].participant_id(), "alice");
  EXPECT_EQ(events[1].summary().size(), 2u);
  EXPECT_EQ(events[1].summary().at("node_id"), " n1");
  EXPECT_EQ(events[1].summary().at("stream_session_id"), "s1");
}

// The fourth create argument is the participant limit, here 1. A second join by an active
// participant is not refused by it. That join replaces muted and codec, while the node id and
// transport, left empty in the new request, keep their old values. joined_at stays while
// last_updated moves on.
TEST(JoinCall, AJoinAgainUpdatesTheEntryWithoutALimitCheck) {
  VoiceFixture f;
  f.create("acme", "owner", "c1", 1);
  v1::JoinCallRequest first;
  first.set_node_id("n1");
  first.set_transport(3);
  first.set_muted(true);
  first.mutable_codec_profile()->set_codec("opus");
  f.join("acme", "alice", "c1", "", first);
  // The clock is moved on so that joined_at < last_updated proves the rejoin stamps only the
  // update time.
  f.clock->set(f.clock->now_unix_ms() + 10);
  v1::JoinCallRequest again;
  again.mutable_codec_profile()->set_codec("g722");
  const auto reply = f.join("acme", "alice", "c1", "", again);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  const auto* p = find(reply.call(), "alice");
  EXPECT_EQ(p->node_id(), "n1");
  EXPECT_EQ(p->transport(), 3);
  EXPECT_FALSE(p->muted());
  EXPECT_EQ(p->codec_profile().codec(), "g722");
  EXPECT_LT(p->joined_at_unix_ms(), p->last_updated_unix_ms());
  // The call keeps the codec it negotiated first.
  EXPECT_EQ(reply.call().negotiated_codec().codec(), "opus");
}

// With a limit of 2, carol is refused, and the view she gets still lists only two entries. Alice's
// leave frees a place, so the limit counts only entries that have not left. A departed participant
// coming back needs a free place like a newcomer. After it returns, left_at is cleared and the
// original joined_at is kept.
TEST(JoinCall, LimitCountsActiveParticipantsAndARejoinTakesAPlaceAgain) {
  VoiceFixture f;
  f.create("acme", "owner", "c1", 2);
  f.join("acme", "alice", "c1", "a");
  f.join("acme", "bob", "c1", "b");
  const auto full = f.join("acme", "carol", "c1", "c");
  EXPECT_EQ(code_and_message(full.error()),
            Refusal("QUOR_VOICE_PARTICIPANT_LIMIT", "voice participant limit exceeded"));
  EXPECT_EQ(full.call().participants_size(), 2);

  // This records alice's first join time. The pointer is read within this expression, before the
  // temporary reply goes away.
  const std::int64_t joined = find(f.get("acme", "c1").call(), "a")->joined_at_unix_ms();
  f.leave("acme", "alice", "c1", "a");
  ASSERT_FALSE(f.join("acme", "carol", "c1", "c").has_error());
  // Alice's rejoin now needs a free place.
  EXPECT_EQ(f.join("acme", "alice", "c1", "a").error().code(), "QUOR_VOICE_PARTICIPANT_LIMIT");
  f.leave("acme", "carol", "c1", "c");
  // The clock is moved on so that a reset joined_at would differ from the saved value.
  f.clock->set(f.clock->now_unix_ms() + 50);
  const auto rejoined = f.join("acme", "alice", "c1", "a");
  ASSERT_FALSE(rejoined.has_error());
  const auto* a = find(rejoined.call(), "a");
  EXPECT_FALSE(a->has_left_at_unix_ms());
  EXPECT_EQ(a->joined_at_unix_ms(), joined);
}

// Each case passes the earlier checks. A missing tenant comes first, then a missing principal
// (before "nope" could be looked up), then a call held by another tenant, then an unknown call, a
// terminal call, and a participant id owned by someone else. Only calls found in the caller's
// tenant return a view.
TEST(JoinCall, RefusalsInOrder) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.create("acme", "owner", "ended");
  f.end("acme", "owner", "ended");
  f.create("globex", "owner", "g1");
  struct Case {
    std::string tenant, principal, call, participant;
    Refusal expected;
    bool view;
  };
  const Case cases[] = {
      {"", "alice", "c1", "", {"QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"}, false},
      {"acme",
       "",
       "nope",
       "",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for join_call"},
       false},
      {"acme",
       "alice",
       "g1",
       "",
       {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
       false},
      {"acme", "alice", "nope", "", {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}, false},
      {"acme",
       "bob",
       "ended",
       "a",
       {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"},
       true},
      {"acme",
       "bob",
       "c1",
       "a",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
       true},
  };
  for (const Case& c : cases) {
    const auto reply = f.join(c.tenant, c.principal, c.call, c.participant);
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.principal;
    EXPECT_EQ(reply.has_call(), c.view) << c.call;
  }
  // The scope refusal names both the participant's owner and the caller in its context.
  const auto mismatch = f.join("acme", "bob", "c1", "a").error();
  EXPECT_EQ(mismatch.context().at("owner_principal_id"), "alice");
  EXPECT_EQ(mismatch.context().at("caller_principal_id"), "bob");
  // None of the refusals, including the repeated mismatch, added an event: only the creation and
  // alice's join remain.
  EXPECT_EQ(f.history("acme", "c1").size(), 2u);
}

// When the last active participant leaves, the call ends. Its left_at and ended_at take the clock
// time, and its session id is cleared. The participant-left event, with default reason "left", is
// not terminal. It is immediately followed, with the next sequence number, by the terminal
// call-ended event with reason all_participants_left. After that, joins are refused as terminal.
TEST(LeaveCall, TheLastLeaveEndsTheCallWithTwoConsecutiveEvents) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  v1::JoinCallRequest r;
  r.set_stream_session_id("s1");
  f.join("acme", "alice", "c1", "a", r);
  f.clock->set(9000);
  // The padded participant id is trimmed before lookup.
  const auto reply = f.leave("acme", "alice", "c1", " a ");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.call().state(), kCallEnded);
  EXPECT_EQ(reply.call().end_reason(), kEndAllParticipantsLeft);
  EXPECT_EQ(reply.call().ended_at_unix_ms(), 9000);
  const auto* a = find(reply.call(), "a");
  EXPECT_EQ(a->left_at_unix_ms(), 9000);
  EXPECT_EQ(a->stream_session_id(), "");

  const auto events = f.history("acme", "c1");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].event_type(), kEventParticipantLeft);
  EXPECT_EQ(events[2].summary().at("reason"), "left");
  EXPECT_FALSE(events[2].terminal());
  EXPECT_EQ(events[3].event_type(), kEventCallEnded);
  EXPECT_EQ(events[3].sequence(), events[2].sequence() + 1);
  EXPECT_EQ(events[3].summary().at("reason"), "all_participants_left");
  EXPECT_EQ(events[3].state(), kCallEnded);
  EXPECT_TRUE(events[3].terminal());
  EXPECT_EQ(f.join("acme", "alice", "c1", "a").error().code(), "QUOR_VOICE_CALL_TERMINAL");
}

// A leave that still leaves bob active keeps the call active. The blank reason "  " is recorded as
// given rather than replaced by "left". A second leave by the same participant succeeds with a
// view but adds no event.
TEST(LeaveCall, ALeaveWithOthersStayingKeepsTheCallAndARepeatIsQuiet) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.join("acme", "bob", "c1", "b");
  // The fifth argument is the leave reason.
  const auto first = f.leave("acme", "alice", "c1", "a", "  ");
  EXPECT_EQ(first.call().state(), kCallActive);
  EXPECT_EQ(f.history("acme", "c1").back().summary().at("reason"), "  ");
  const std::size_t events = f.history("acme", "c1").size();
  const auto again = f.leave("acme", "alice", "c1", "a");
  EXPECT_FALSE(again.has_error());
  EXPECT_TRUE(again.has_call());
  EXPECT_EQ(f.history("acme", "c1").size(), events);
}

// The order is unknown call, terminal call, blank participant id (" " trims to empty), unknown
// participant, missing principal and finally another principal's participant. The principal is
// only checked once the participant is found, which is why empty principals reach the earlier
// checks.
TEST(LeaveCall, RefusalsInOrder) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.create("acme", "owner", "ended");
  f.end("acme", "owner", "ended");
  struct Case {
    std::string principal, call, participant;
    Refusal expected;
    bool view;
  };
  const Case cases[] = {
      {"alice", "nope", "a", {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}, false},
      {"", "ended", "", {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"}, true},
      {"", "c1", " ", {"QUOR_VOICE_INVALID_PARTICIPANT", "participant_id is required"}, true},
      {"", "c1", "x", {"QUOR_VOICE_INVALID_PARTICIPANT", "participant not found in call"}, true},
      {"",
       "c1",
       "a",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for voice mutation"},
       true},
      // The call's owner cannot remove others.
      {"owner",
       "c1",
       "a",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
       true},
  };
  for (const Case& c : cases) {
    const auto reply = f.leave("acme", c.principal, c.call, c.participant);
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.participant;
    EXPECT_EQ(reply.has_call(), c.view);
  }
  // All refusals together leave the call active with only its two setup events.
  EXPECT_EQ(f.get("acme", "c1").call().state(), kCallActive);
  EXPECT_EQ(f.history("acme", "c1").size(), 2u);
}

// Setting only muted keeps the transport and session id from the join. The event summary reports
// muted as "true" and the participant's stored session id "s1", which this request never set. The
// padded id " a" is trimmed. The second update sets all three fields and each one replaces the
// stored value.
TEST(UpdateMediaPath, ChangesOnlyWhatTheRequestGives) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  v1::JoinCallRequest r;
  r.set_transport(3);
  r.set_stream_session_id("s1");
  f.join("acme", "alice", "c1", "a", r);
  f.clock->set(7000);
  v1::UpdateMediaPathRequest update;
  update.set_muted(true);
  const auto reply = f.update_media("acme", "alice", "c1", " a", update);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  const auto* a = find(reply.call(), "a");
  EXPECT_TRUE(a->muted());
  EXPECT_EQ(a->transport(), 3);
  EXPECT_EQ(a->stream_session_id(), "s1");
  EXPECT_EQ(a->last_updated_unix_ms(), 7000);
  EXPECT_EQ(reply.call().updated_at_unix_ms(), 7000);
  EXPECT_EQ(reply.call().state(), kCallActive);
  const auto event = f.history("acme", "c1").back();
  EXPECT_EQ(event.event_type(), kEventMediaPathUpdated);
  EXPECT_EQ(event.participant_id(), "a");
  EXPECT_EQ(event.summary().at("muted"), "true");
  EXPECT_EQ(event.summary().at("stream_session_id"), "s1");

  update.set_muted(false);
  update.set_transport(2);
  update.set_stream_session_id("s2");
  const auto second = f.update_media("acme", "alice", "c1", "a", update);
  const auto* changed = find(second.call(), "a");
  EXPECT_EQ(changed->transport(), 2);
  EXPECT_EQ(changed->stream_session_id(), "s2");
  EXPECT_FALSE(changed->muted());
}

// The order is another tenant's call first (no view), then unknown call, terminal call (before the
// unknown participant "x" is looked up), unknown participant, departed participant and finally
// another principal's participant.
TEST(UpdateMediaPath, RefusalsInOrder) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.join("acme", "bob", "c1", "b");
  f.leave("acme", "bob", "c1", "b");
  f.create("acme", "owner", "ended");
  f.end("acme", "owner", "ended");
  f.create("globex", "owner", "g1");
  struct Case {
    std::string principal, call, participant;
    Refusal expected;
    bool view;
  };
  const Case cases[] = {
      {"alice",
       "g1",
       "a",
       {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
       false},
      {"alice", "nope", "a", {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}, false},
      {"alice", "ended", "x", {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"}, true},
      {"alice",
       "c1",
       "x",
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant not found in call"},
       true},
      {"bob", "c1", "b", {"QUOR_VOICE_INVALID_PARTICIPANT", "participant already left call"}, true},
      {"owner",
       "c1",
       "a",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
       true},
  };
  // The count is taken after setup, so the final check shows that none of the refusals, including
  // those aimed at other calls, added to c1's history.
  const std::size_t events = f.history("acme", "c1").size();
  for (const Case& c : cases) {
    const auto reply = f.update_media("acme", c.principal, c.call, c.participant);
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.participant;
    EXPECT_EQ(reply.has_call(), c.view);
  }
  EXPECT_EQ(f.history("acme", "c1").size(), events);
}

}  // namespace
}  // namespace quor::runtime::voice
