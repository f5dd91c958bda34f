// EndCall.

#include <gtest/gtest.h>

#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::VoiceFixture;
using Refusal = std::pair<std::string, std::string>;

TEST(EndCall, TheOwnerEndsTheCallWithOneTerminalEvent) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  // A fixed clock makes every timestamp the end writes equal to 8000.
  f.clock->set(8000);
  // The padded principal and call id are trimmed before the lookup and the owner check.
  const auto reply = f.end("acme", " owner", " c1 ");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  const auto& call = reply.call();
  EXPECT_EQ(call.state(), kCallEnded);
  EXPECT_EQ(call.end_reason(), kEndRequested);
  EXPECT_EQ(call.ended_at_unix_ms(), 8000);
  EXPECT_EQ(call.updated_at_unix_ms(), 8000);
  // Participants stay as they were.
  EXPECT_FALSE(call.participants(0).has_left_at_unix_ms());
  const auto events = f.history("acme", "c1");
  // One event each for create, join and end.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event_type(), kEventCallEnded);
  EXPECT_EQ(events[2].state(), kCallEnded);
  // The end event names no participant, since it is about the call as a whole.
  EXPECT_EQ(events[2].participant_id(), "");
  EXPECT_EQ(events[2].timestamp_unix_ms(), 8000);
  EXPECT_TRUE(events[2].terminal());
  ASSERT_EQ(events[2].summary().size(), 1u);
  // detail is the only summary key, and it stays empty when no reason text is given.
  EXPECT_EQ(events[2].summary().at("detail"), "");
}

TEST(EndCall, AnActiveParticipantMayEndItAndAnyReasonIsKept) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  // An active participant, not only the owner, may end the call; the numeric reason and the text
  // are stored as given.
  const auto reply = f.end("acme", "alice", "c1", 3, "wrap up");
  ASSERT_FALSE(reply.has_error());
  EXPECT_EQ(reply.call().end_reason(), 3);
  EXPECT_EQ(f.history("acme", "c1").back().summary().at("detail"), "wrap up");
}

TEST(EndCall, EndingAnEndedCallAnswersItsViewWithoutAnyCheck) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.end("acme", "owner", "c1", 3);
  f.clock->set(f.clock->now_unix_ms() + 100);
  // An empty principal, which would be refused on an active call, passes here: the stored view
  // with reason 3 comes back, reason 4 is ignored, and no event is added.
  const auto again = f.end("acme", "", "c1", 4);
  EXPECT_FALSE(again.has_error());
  EXPECT_EQ(again.call().end_reason(), 3);
  EXPECT_EQ(f.history("acme", "c1").size(), 2u);
}

// Checks run in order: tenant presence, tenant scope, existence, principal, then participant
// scope. Only the last two answer with a view of the call.
TEST(EndCall, RefusalsInOrderLeaveTheCallUnchanged) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.join("acme", "bob", "c1", "b");
  // Bob joins and then leaves, so he can serve as a participant who is no longer active.
  f.leave("acme", "bob", "c1", "b");
  f.create("globex", "owner", "g1");
  struct Case {
    std::string tenant, principal, call;
    Refusal expected;
    bool view;
  };
  const Case cases[] = {
      {"", "owner", "c1", {"QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"}, false},
      {"acme",
       "owner",
       "g1",
       {"QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
       false},
      {"acme", "owner", "nope", {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}, false},
      {"acme",
       "  ",
       "c1",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for end_call"},
       true},
      // A participant who left is no longer allowed.
      {"acme",
       "bob",
       "c1",
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE",
        "call termination requires call owner or active participant principal scope"},
       true},
  };
  for (const Case& c : cases) {
    const auto reply = f.end(c.tenant, c.principal, c.call);
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.principal;
    // Refusals made before the call is found carry no view; later ones carry the unchanged active
    // call.
    EXPECT_EQ(reply.has_call(), c.view);
    if (c.view) {
      EXPECT_EQ(reply.call().state(), kCallActive);
    }
  }
  // The participant-scope refusal names the call and the caller in its context.
  const auto refused = f.end("acme", "bob", "c1").error();
  EXPECT_EQ(refused.context().at("call_id"), "c1");
  EXPECT_EQ(refused.context().at("caller_principal_id"), "bob");
  // Create, two joins and one leave; none of the refusals added an event.
  EXPECT_EQ(f.history("acme", "c1").size(), 4u);
}

}  // namespace
}  // namespace quor::runtime::voice
