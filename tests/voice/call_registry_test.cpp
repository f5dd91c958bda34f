// The call registry's shared pieces: keys, guards, the view's participant order and the bounded
// event history with its sequence numbers.

#include <gtest/gtest.h>

#include "runtime/sync/broadcast.h"
#include "support/watches.h"
#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::envelope;
using quor::testing::VoiceFixture;

// A key is "<tenant length>:<tenant>:<id>". Without the length, tenant "a:x" with id "y" and
// tenant "a" with id "x:y" would both give "a:x:y". With it, they become "3:a:x:y" and "1:a:x:y".
TEST(VoiceRegistry, KeysPrefixTheTenantLengthSoColonsInIdsCannotCollide) {
  EXPECT_EQ(tenant_scoped_key("acme", "c1"), "4:acme:c1");
  EXPECT_EQ(tenant_scoped_key("a", "x:y"), "1:a:x:y");
  EXPECT_EQ(tenant_scoped_key("ab", "y"), "2:ab:y");
}

// The guard compares trimmed principals, so the stored " alice " matches the envelope's "\talice".
// A blank or absent envelope principal is refused. The mismatch context reports the owner trimmed.
// An empty result means the mutation is allowed.
TEST(VoiceRegistry, MutationGuardWantsTheParticipantsOwnPrincipal) {
  v1::CallParticipant p;
  p.set_participant_id("alice-phone");
  p.set_principal_id(" alice ");
  const v1::Envelope blank = envelope("acme", "   ");
  const v1::Envelope bob = envelope("acme", "bob");
  const v1::Envelope alice = envelope("acme", "\talice");

  auto missing = voice_mutation_guard(p, &blank);
  ASSERT_TRUE(missing);
  EXPECT_EQ(code_and_message(*missing),
            std::make_pair(std::string("QUOR_INVALID_PRINCIPAL"),
                           std::string("principal_id is required in envelope for voice mutation")));
  // A null envelope is refused as well.
  EXPECT_TRUE(voice_mutation_guard(p, nullptr));

  auto other = voice_mutation_guard(p, &bob);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code(), "QUOR_FORBIDDEN_PARTICIPANT_SCOPE");
  EXPECT_EQ(other->context().at("participant_id"), "alice-phone");
  EXPECT_EQ(other->context().at("owner_principal_id"), "alice");
  EXPECT_EQ(other->context().at("caller_principal_id"), "bob");

  EXPECT_FALSE(voice_mutation_guard(p, &alice));
}

// This helper takes an already built key and an untrimmed participant id. It checks the call, then
// the participant, then departure (which has its own DEPARTED code here), then principal scope.
TEST(VoiceRegistry, RequireCallParticipantChecksInOrder) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1", "a");
  f.join("acme", "bob", "c1", "b");
  f.leave("acme", "bob", "c1", "b");
  const std::string key = tenant_scoped_key("acme", "c1");
  const v1::Envelope alice = envelope("acme", "alice");
  const v1::Envelope bob = envelope("acme", "bob");
  struct Case {
    std::string key, participant;
    const v1::Envelope* env;
    std::string code, message;
  };
  // " a" is not found because this helper does not trim the participant id.
  const Case cases[] = {
      {tenant_scoped_key("acme", "nope"), "a", &alice, "QUOR_VOICE_CALL_NOT_FOUND",
       "voice call not found"},
      {key, " a", &alice, "QUOR_VOICE_INVALID_PARTICIPANT", "participant not found in call"},
      {key, "b", &bob, "QUOR_VOICE_PARTICIPANT_DEPARTED", "participant already left call"},
      {key, "a", &bob, "QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
  };
  for (const Case& c : cases) {
    auto error = require_call_participant(f.voice(), c.key, c.participant, c.env);
    ASSERT_TRUE(error) << c.participant;
    EXPECT_EQ(code_and_message(*error), std::make_pair(c.code, c.message));
  }
  EXPECT_FALSE(require_call_participant(f.voice(), key, "a", &alice));
}

// zz joined at 2000 and the others at 1000. Sorting by join time puts zz last, and ids break the
// tie among the rest, giving "a" < "ab" < "b". The departed b keeps its place at index 2.
TEST(VoiceRegistry, ViewListsParticipantsByJoinTimeThenIdIncludingThoseWhoLeft) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  f.clock->set(2000);
  f.join("acme", "zed", "c1", "zz");
  f.clock->set(1000);
  f.join("acme", "p2", "c1", "b");
  f.join("acme", "p1", "c1", "ab");
  f.join("acme", "p3", "c1", "a");
  f.leave("acme", "p2", "c1", "b");
  const auto view = f.get("acme", "c1").call();
  std::vector<std::string> order;
  for (const auto& p : view.participants()) order.push_back(p.participant_id());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b", "zz"}));
  EXPECT_TRUE(view.participants(2).has_left_at_unix_ms());
}

// One creation and four joins make five events with sequences 1 to 5. Each limit keeps the newest
// max(limit, 1) events, so a limit of 0 still keeps one, and the kept sequences stay consecutive
// and end at 5.
TEST(VoiceRegistry, HistoryKeepsTheNewestEventsWithConsecutiveSequencesWhileNobodyWatches) {
  for (const std::uint64_t limit : {0u, 1u, 3u}) {
    RuntimeConfig config;
    config.voice_call_event_history_limit = limit;
    VoiceFixture f(config);
    f.create("acme", "owner", "c1");
    for (int i = 0; i < 4; ++i) f.join("acme", "alice", "c1", "a");
    // No subscriber is attached, so history trimming cannot rely on anyone having received the
    // dropped events.
    ASSERT_EQ(f.voice().call_events->receiver_count(), 0u);
    const auto events = f.history("acme", "c1");
    ASSERT_EQ(events.size(), std::max<std::uint64_t>(limit, 1)) << limit;
    EXPECT_EQ(events.back().sequence(), 5u);
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i].sequence(), events[i - 1].sequence() + 1);
    }
  }
}

TEST(VoiceRegistry, EventsCarryTheCallsIdentityAndAFreshHyphenatedId) {
  VoiceFixture f;
  // Subscribing before the call is created lets the receiver see both the creation and the join
  // events.
  auto receiver = f.voice().call_events->subscribe();
  f.create("acme", "owner", "c1");
  f.join("acme", "alice", "c1");
  const auto sent = quor::testing::take_pending<v1::CallEvent>(receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].sequence(), 1u);
  EXPECT_EQ(sent[1].sequence(), 2u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.tenant_id(), "acme");
    EXPECT_EQ(e.call_id(), "c1");
    // Each event id is "voiceevt-" followed by 36 characters, and the two ids differ.
    EXPECT_EQ(e.event_id().size(), std::string("voiceevt-").size() + 36) << e.event_id();
    EXPECT_EQ(e.event_id().rfind("voiceevt-", 0), 0u);
  }
  EXPECT_NE(sent[0].event_id(), sent[1].event_id());
}

}  // namespace
}  // namespace quor::runtime::voice
