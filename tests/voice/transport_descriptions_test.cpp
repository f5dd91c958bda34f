// GetTransportSession and SetTransportDescription: who may read and change a session, lease
// expiry on the way, descriptions moving the state, and refusals in their order.

#include <gtest/gtest.h>

#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::description;
using quor::testing::EventShape;
using quor::testing::shapes;
using quor::testing::TransportFixture;
using Refusal = std::pair<std::string, std::string>;

// Drives the transport session handlers through TransportFixture's helpers and compares each
// refusal as a (code, message) pair, so a table row names exactly the error a caller sees.
// SessionsFixture adds three sessions beside alice's plain one: another participant's, one under
// another tenant, and one whose participant has left the call. The read tests check who may see a
// session and that lease expiry is applied on read. The description tests check the state a
// description moves, the lease it renews, the events it publishes and which refusal wins when
// several apply.
const Refusal kScope = {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"};
const Refusal kNotFound = {"QUOR_VOICE_TRANSPORT_NOT_FOUND", "voice transport session not found"};

// c1 with alice's session s1 and bob's session sb; c2 of acme; globex holds its own "gs".
struct SessionsFixture : TransportFixture {
  // Carol opens sc before leaving, so her session still exists when her read is refused as
  // departed; gina's gs is opened on globex's call g1, so it is stored under another tenant.
  SessionsFixture() {
    open("alice", "a", "s1");
    open("bob", "b", "sb");
    create("acme", "owner", "c2");
    create("globex", "owner", "g1");
    join("globex", "gina", "g1", "g");
    open("gina", "g", "gs", {}, "g1", "globex");
    join("acme", "carol", "c1", "c");
    open("carol", "c", "sc");
    leave("acme", "carol", "c1", "c");
  }
};

TEST(GetTransportSession, OnlyTheSessionsOwnParticipantReadsIt) {
  SessionsFixture f;
  // The padded ids still find s1 and the reply carries the bare id, so the ids are trimmed before
  // lookup.
  const auto own = f.get_session("alice", " s1 ", " c1 ");
  ASSERT_FALSE(own.has_error()) << own.error().message();
  EXPECT_EQ(own.session().transport_session_id(), "s1");

  struct Case {
    std::string tenant, principal, call, session;
    Refusal expected;
  };
  // Each row must be refused with exactly this pair and no session view. A session held by another
  // tenant is reported as a scope mismatch, while s1 asked for under c2, a call it is not part of,
  // is reported as not found.
  const Case cases[] = {
      {"", "alice", "c1", "s1", {"QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"}},
      {"acme", "alice", "c1", "gs", kScope},
      {"acme", "alice", "c1", "nope", kNotFound},
      {"acme", "alice", "c2", "s1", kNotFound},
      {"acme",
       "owner",
       "c1",
       "s1",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"}},
      {"acme",
       "",
       "c1",
       "s1",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for voice mutation"}},
      {"acme",
       "carol",
       "c1",
       "sc",
       {"QUOR_VOICE_PARTICIPANT_DEPARTED", "participant already left call"}},
  };
  for (const Case& c : cases) {
    const auto reply = f.get_session(c.principal, c.session, c.call, c.tenant);
    ASSERT_TRUE(reply.has_error()) << c.session << " " << c.principal;
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.session << " " << c.principal;
    EXPECT_FALSE(reply.has_session());
  }
  // The participant scope refusal names both the owning principal and the caller in its context.
  const auto refused = f.get_session("owner", "s1");
  EXPECT_EQ(refused.error().context().at("owner_principal_id"), "alice");
  EXPECT_EQ(refused.error().context().at("caller_principal_id"), "owner");
}

TEST(GetTransportSession, ReadingAfterTheLeaseEndedShowsTheExpiredSession) {
  SessionsFixture f;
  // One millisecond past the stored expiry is the first moment the lease counts as passed.
  const std::int64_t end = f.record("s1")->expires_at_unix_ms;
  f.clock->set(end + 1);
  const auto reply = f.get_session("alice", "s1");
  // An expired lease does not refuse the read: the reply shows the session already failed with the
  // lease error code.
  ASSERT_FALSE(reply.has_error());
  EXPECT_EQ(reply.session().state(), kTransportFailed);
  EXPECT_EQ(reply.session().last_error_code(), "QUOR_VOICE_TRANSPORT_LEASE_EXPIRED");
  // A second read after expiry publishes nothing more, so the history holds only the opening event
  // and the single ended event.
  f.get_session("alice", "s1");
  const auto events = f.transport_history("s1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].summary().at("reason"), "lease_expired");
}

TEST(SetTransportDescription, DescriptionsMoveTheStateAndRenewTheLease) {
  TransportFixture f;
  v1::CreateTransportSessionRequest r;
  // 900 s is asked for at opening; the description below renews the lease with the default 90 s,
  // so the new expiry is now + 90000 ms.
  r.set_requested_ttl_seconds(900);
  f.open("alice", "a", "s1", r);
  // Moving the clock 10 ms makes the renewed expiry and updated_at differ from the values set at
  // opening.
  f.clock->set(f.clock->now_unix_ms() + 10);
  const std::int64_t now = f.clock->now_unix_ms();

  // A timestamp and revision supplied by the caller are kept as given. The remote description
  // below is sent without them, so it gets the current time and a generated revision id.
  auto local = description("v=0 local", 1);
  local.set_updated_at_unix_ms(5);
  local.set_revision_id("rev-1");
  const auto first = f.describe("alice", "s1", kSideLocal, local);
  ASSERT_FALSE(first.has_error()) << first.error().message();
  EXPECT_EQ(first.session().state(), kTransportNegotiating);
  EXPECT_EQ(first.session().local_description().updated_at_unix_ms(), 5);
  EXPECT_EQ(first.session().local_description().revision_id(), "rev-1");
  // The long requested lease gives way to the default.
  EXPECT_EQ(first.session().expires_at_unix_ms(), now + 90000);
  EXPECT_EQ(first.session().updated_at_unix_ms(), now);

  const auto second = f.describe("alice", "s1", kSideRemote, description("v=0 remote", 2));
  EXPECT_EQ(second.session().state(), kTransportNegotiated);
  EXPECT_EQ(second.session().remote_description().updated_at_unix_ms(), now);
  EXPECT_FALSE(second.session().remote_description().revision_id().empty());
  // Replacing the local description changes no state.
  const auto third = f.describe("alice", "s1", kSideLocal, description("v=0 again", 3));
  EXPECT_EQ(third.session().local_description().sdp(), "v=0 again");

  // The opening event is skipped. Each description_set event carries the state from before the
  // change it causes. A state_changed event with the new state follows only when the state moves,
  // so the third description adds just one event.
  const auto events = f.transport_history("s1");
  EXPECT_EQ(shapes({events.begin() + 1, events.end()}),
            (std::vector<EventShape>{
                {kTransportEventDescriptionSet, kTransportNew, {{"side", "1"}, {"sdp_type", "1"}}},
                {kTransportEventStateChanged,
                 kTransportNegotiating,
                 {{"from", "1"}, {"to", "2"}, {"reason", "description_set"}}},
                {kTransportEventDescriptionSet,
                 kTransportNegotiating,
                 {{"side", "2"}, {"sdp_type", "2"}}},
                {kTransportEventStateChanged,
                 kTransportNegotiated,
                 {{"from", "2"}, {"to", "3"}, {"reason", "description_set"}}},
                {kTransportEventDescriptionSet,
                 kTransportNegotiated,
                 {{"side", "1"}, {"sdp_type", "3"}}}}));
}

TEST(SetTransportDescription, RefusalsInOrder) {
  // gone is an ended call that still holds alice's open session sg, and bob's sb is ended while c1
  // stays live. This lets the call-terminal and transport-terminal refusals each be reached alone.
  SessionsFixture f;
  f.create("acme", "owner", "gone");
  f.join("acme", "alice", "gone", "a");
  f.join("acme", "bob", "gone", "b");
  f.open("alice", "a", "sg", {}, "gone");
  f.end("acme", "owner", "gone");
  f.end_session("bob", "sb");

  struct Case {
    std::string principal, call, session;
    std::int32_t side;
    std::optional<v1::VoiceSessionDescription> description;
    Refusal expected;
    bool view;
  };
  const auto good = description("v=0");
  // Side 0 gets this refusal before the description is looked at, even when no description is
  // sent. The out-of-range side 3 gets it only after the description checks have passed.
  const Refusal side = {"QUOR_VOICE_INVALID_DESCRIPTION_SIDE",
                        "description side must be local or remote"};
  // Rows follow precedence: call lookup and tenant scope, call terminal, session lookup and scope,
  // participant scope, session terminal, then the side and description checks. view is true once
  // the session is found and belongs to the caller, because those later refusals still return the
  // session.
  const Case cases[] = {
      {"alice",
       "nope",
       "s1",
       1,
       good,
       {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"},
       false},
      {"alice", "g1", "s1", 1, good, kScope, false},
      // An ended call refuses even though its session is still open.
      {"alice",
       "gone",
       "sg",
       1,
       good,
       {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"},
       false},
      {"alice", "c1", "nope", 1, good, kNotFound, false},
      {"alice", "c1", "gs", 1, good, kScope, false},
      {"alice", "c2", "s1", 1, good, kNotFound, false},
      {"bob",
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
      {"alice", "c1", "s1", 0, std::nullopt, side, true},
      // The description checks come before the range check of the side.
      {"alice",
       "c1",
       "s1",
       3,
       std::nullopt,
       {"QUOR_VOICE_INVALID_DESCRIPTION", "description is required"},
       true},
      {"alice",
       "c1",
       "s1",
       1,
       description(" \n"),
       {"QUOR_VOICE_INVALID_DESCRIPTION", "description.sdp must not be empty"},
       true},
      {"alice", "c1", "s1", 3, good, side, true},
  };
  for (const Case& c : cases) {
    // before is empty for ids not stored under acme, such as nope and globex's gs, and the
    // unchanged-record check is then skipped.
    const auto before = f.record(c.session);
    const auto reply = f.describe(c.principal, c.session, c.side, c.description, c.call);
    ASSERT_TRUE(reply.has_error()) << c.call << " " << c.session << " " << c.side;
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.session << " " << c.side;
    EXPECT_EQ(reply.has_session(), c.view) << c.session << " " << c.side;
    // A refusal leaves the stored session untouched: no event sequence consumed and no lease
    // renewed.
    if (before) {
      EXPECT_EQ(f.record(c.session)->event_sequence, before->event_sequence);
      EXPECT_EQ(f.record(c.session)->expires_at_unix_ms, before->expires_at_unix_ms);
    }
  }
}

TEST(SetTransportDescription, ALeaseThatPassedEndsTheSessionEvenThoughTheReplyIsARefusal) {
  TransportFixture f;
  f.open("alice", "a", "s1");
  // The lease has passed but no sweep has run, so the handler itself has to notice the expiry.
  f.clock->set(f.record("s1")->expires_at_unix_ms + 1);
  const auto reply = f.describe("alice", "s1", kSideLocal, description("v=0"));
  // The request is refused as transport terminal, yet the reply carries the failed session and the
  // expiry event is stored. The expiry is therefore applied before the terminal check, and it is
  // kept although the request is refused.
  EXPECT_EQ(reply.error().code(), "QUOR_VOICE_TRANSPORT_TERMINAL");
  EXPECT_EQ(reply.session().state(), kTransportFailed);
  EXPECT_EQ(f.transport_history("s1").back().summary().at("reason"), "lease_expired");
}

}  // namespace
}  // namespace quor::runtime::voice
