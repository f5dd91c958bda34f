// Transport session records: the lease rule, ending and expiring a session with their events,
// the bounded event history, and the sweeper that expires leases, removes ended sessions and
// removes ended calls after their retention.

#include "services/voice/transport_sessions.h"

#include <gtest/gtest.h>

#include "runtime/sync/broadcast.h"
#include "services/voice/transport_sweeper.h"
#include "support/coro.h"
#include "support/watches.h"
#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::EventShape;
using quor::testing::relay_config;
using quor::testing::shapes;
using quor::testing::TransportFixture;

TEST(TransportLease, RequestsAreHeldBetweenThirtySecondsAndTheMaximum) {
  struct Case {
    std::int64_t default_seconds, max_seconds, requested, expected;
  };
  // A non-positive request gets the default and a positive one is held between 30 and the maximum.
  // Both the default and the maximum are first raised to at least 30, then the default is capped
  // by the maximum: default 90 with maximum 10 gives 30, and default 2000 with maximum 900 gives
  // 900.
  const Case cases[] = {
      {90, 900, 0, 90},
      {90, 900, -5, 90},
      {90, 900, 1, 30},
      {90, 900, 30, 30},
      {90, 900, 899, 899},
      {90, 900, 901, 900},
      {90, 900, 100000, 900},
      // Upper bound and default both have the floor of 30; the default stays below the bound.
      {90, 10, 0, 30},
      {90, 10, 500, 30},
      {5, 900, 0, 30},
      {2000, 900, 0, 900},
  };
  for (const Case& c : cases) {
    RuntimeConfig config;
    config.voice_lease_default_seconds = c.default_seconds;
    config.voice_lease_max_seconds = c.max_seconds;
    EXPECT_EQ(transport_lease_seconds(config, c.requested), c.expected)
        << c.default_seconds << " " << c.max_seconds << " " << c.requested;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 1000 ms plus 90 s is 91000 ms. A result beyond the int64 range saturates at its maximum or
  // minimum instead of wrapping.
  EXPECT_EQ(unix_ms_after_seconds(1000, 90), 91000);
  EXPECT_EQ(unix_ms_after_seconds(5, kMax / 10), kMax);
  EXPECT_EQ(unix_ms_after_seconds(kMax - 10, 1), kMax);
  EXPECT_EQ(unix_ms_after_seconds(kMin + 10, -1), kMin);
}

// A session of participant "a" in state NEW, taken straight from the registry.
struct SessionFixture : TransportFixture {
  // Every fixture opens s1 for alice, so its history starts with one event at sequence 1.
  SessionFixture(RuntimeConfig config = relay_config()) : TransportFixture(std::move(config)) {
    open("alice", "a", "s1");
  }
  template <typename Fn>
  void with(Fn fn) {
    // Runs fn on the registry's entry in place, so record later reads whatever the functions under
    // test changed.
    voice().transports.with_entry(tenant_scoped_key("acme", "s1"),
                                  [&](TransportSession* s) { fn(*s); });
  }
};

TEST(TerminateTransportSession, EndsClosedOrFailedOnceWithTheReasonItWasGiven) {
  struct Case {
    bool failed;
    std::string reason;
    std::int32_t state;
    std::string last_error_code;
    std::string summary_reason;
  };
  // A failed end keeps a non-blank reason exactly, spaces included, as both error code and summary
  // reason. A blank reason falls back to the generic failure code and the summary reason failed. A
  // closed end leaves the error code empty and uses the reason or closed.
  const Case cases[] = {
      {true, " gone away ", kTransportFailed, " gone away ", " gone away "},
      {true, " \t", kTransportFailed, "QUOR_VOICE_TRANSPORT_FAILED", "failed"},
      {false, "", kTransportClosed, "", "closed"},
      {false, "bye", kTransportClosed, "", "bye"},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    const std::int64_t now = f.clock->now_unix_ms() + 5;
    f.with([&](TransportSession& s) {
      // The second call, with the opposite flag and a later time, must leave every field and the
      // history as the first call set them.
      terminate_transport_session(f.state(), s, c.failed, c.reason, now);
      // Ending again changes nothing and publishes nothing.
      terminate_transport_session(f.state(), s, !c.failed, "again", now + 1);
    });
    const auto r = *f.record("s1");
    EXPECT_EQ(r.state, c.state) << c.reason;
    EXPECT_EQ(r.last_error_code, c.last_error_code);
    EXPECT_EQ(r.updated_at_unix_ms, now);
    // Ending pulls the expiry back to the end time, besides stamping updated and ended.
    EXPECT_EQ(r.expires_at_unix_ms, now);
    EXPECT_EQ(r.ended_at_unix_ms, now);
    const auto events = f.transport_history("s1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        shapes({events[1]}),
        (std::vector<EventShape>{{kTransportEventEnded, c.state, {{"reason", c.summary_reason}}}}));
    EXPECT_TRUE(events[1].terminal());
    // The ended event follows the opening event, so its sequence is 2, and it is marked terminal.
    EXPECT_EQ(events[1].sequence(), 2u);
    EXPECT_EQ(events[1].timestamp_unix_ms(), now);
  }
}

TEST(ExpireTransportLease, ALeaseEndsOnlyOnceNowHasPassedIt) {
  SessionFixture f;
  const std::int64_t end = f.record("s1")->expires_at_unix_ms;
  // At exactly the expiry time the lease still holds; only a time past it fails the session.
  f.with([&](TransportSession& s) { expire_transport_lease(f.state(), s, end); });
  EXPECT_EQ(f.record("s1")->state, kTransportNew);
  f.with([&](TransportSession& s) { expire_transport_lease(f.state(), s, end + 1); });
  const auto r = *f.record("s1");
  EXPECT_EQ(r.state, kTransportFailed);
  EXPECT_EQ(r.last_error_code, "QUOR_VOICE_TRANSPORT_LEASE_EXPIRED");
  // Expiry records the time at which it was noticed, not the original lease end.
  EXPECT_EQ(r.expires_at_unix_ms, end + 1);
  EXPECT_EQ(r.ended_at_unix_ms, end + 1);
  EXPECT_EQ(shapes({f.transport_history("s1").back()}),
            (std::vector<EventShape>{
                {kTransportEventEnded, kTransportFailed, {{"reason", "lease_expired"}}}}));
}

TEST(PublishTransportEvent, TheHistoryKeepsTheNewestEventsWithConsecutiveSequences) {
  // A limit of 0 still keeps one event, hence kept is the larger of the limit and 1.
  for (const std::uint64_t limit : {0u, 1u, 3u}) {
    RuntimeConfig config = relay_config();
    config.voice_transport_event_history_limit = limit;
    SessionFixture f(config);
    // Subscribing after opening means the receiver sees only the five events published below.
    auto receiver = f.voice().transport_events->subscribe();
    f.with([&](TransportSession& s) {
      for (int i = 0; i < 5; ++i) {
        publish_transport_event(f.state(), s, kTransportEventLeaseRefreshed, {}, false, 1);
      }
    });
    const auto events = f.transport_history("s1");
    const std::size_t kept = std::max<std::uint64_t>(limit, 1);
    ASSERT_EQ(events.size(), kept) << limit;
    // The opening event took sequence 1, so five more end at 6, and the history keeps the last
    // kept of them, e.g. 4 to 6 for a limit of 3.
    EXPECT_EQ(events.back().sequence(), 6u);
    EXPECT_EQ(events.front().sequence(), 6u - kept + 1);
    // Every one of them went out on the channel too, in order.
    const auto sent = quor::testing::take_pending<v1::VoiceTransportEvent>(receiver);
    // Trimming the history does not touch the channel, which delivers all five, sequences 2 to 6.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.front().sequence(), 2u);
    EXPECT_EQ(sent.back().sequence(), 6u);
  }
}

TEST(TransportSweeper, ExpiresLeasesThenRemovesSessionsAMinuteAfterTheyEnded) {
  TransportFixture f;
  f.open("alice", "a", "lease");  // 90 s lease from t0
  f.open("bob", "b", "closed");
  const std::int64_t t0 = f.clock->now_unix_ms();
  f.clock->set(t0 + 1000);
  // closed ends at t0 + 1000 and becomes removable 60000 ms later, at t0 + 61000.
  f.end_session("bob", "closed");
  const PeriodicTask sweeper = transport_sweeper(f.ctx);
  EXPECT_EQ(sweeper.period_ms, 60000);
  EXPECT_EQ(sweeper.target, "quor_runtime::services::voice");
  EXPECT_EQ(sweeper.shutdown_line, "voice transport sweeper: shutdown requested");
  auto sweep_at = [&](std::int64_t now) {
    f.clock->set(now);
    // Each sweep runs one pass of the sweeper's coroutine at the time just set.
    quor::testing::run_coro(sweeper.pass(), 1);
  };

  // One millisecond short of a minute after closed ended, it is still kept.
  sweep_at(t0 + 1000 + 59999);
  EXPECT_TRUE(f.record("closed"));
  sweep_at(t0 + 90000);  // the lease ends exactly now: not yet
  EXPECT_EQ(f.record("lease")->state, kTransportNew);
  // By t0 + 90000 closed is well past its minute, so it is gone even though the lease session is
  // not yet due.
  EXPECT_FALSE(f.record("closed"));
  sweep_at(t0 + 90001);
  const auto expired = f.record("lease");
  ASSERT_TRUE(expired);  // ended in this pass: removed a minute later
  EXPECT_EQ(expired->state, kTransportFailed);
  EXPECT_EQ(expired->last_error_code, "QUOR_VOICE_TRANSPORT_LEASE_EXPIRED");
  EXPECT_EQ(f.transport_history("lease").back().summary().at("reason"), "lease_expired");
  // Removal comes once a full 60000 ms has passed since the ended time, not a millisecond sooner.
  sweep_at(t0 + 90001 + 59999);
  EXPECT_TRUE(f.record("lease"));
  sweep_at(t0 + 90001 + 60000);
  EXPECT_FALSE(f.record("lease"));
  // Its id is free again once it is gone.
  EXPECT_FALSE(f.open("alice", "a", "lease").has_error());
}

TEST(TransportSweeper, RemovesAnEndedCallOnceItsRetentionHasPassed) {
  RuntimeConfig config = relay_config();
  // A 5000 ms retention is below the one-minute cap on the sweep period, so the sweeper runs every
  // 5000 ms.
  config.voice_call_retention_ms = 5000;
  TransportFixture f(config);
  ASSERT_FALSE(f.open("alice", "a", "s-a").has_error());
  ASSERT_FALSE(f.report("acme", "alice", "c1", "a", quor::testing::metrics(40, 4, 0)).has_error());
  f.create("acme", "owner", "live");
  const std::int64_t t0 = f.clock->now_unix_ms();
  f.clock->set(t0 + 1000);
  // Retention counts from this end time, so the call is kept through t0 + 5999 and removed at t0 +
  // 6000.
  ASSERT_FALSE(f.end("acme", "owner", "c1").has_error());
  const PeriodicTask sweeper = transport_sweeper(f.ctx);
  auto sweep_at = [&](std::int64_t now) {
    f.clock->set(now);
    quor::testing::run_coro(sweeper.pass(), 1);
  };

  sweep_at(t0 + 1000 + 4999);
  EXPECT_EQ(f.get("acme", "c1").call().state(), kCallEnded);
  sweep_at(t0 + 1000 + 5000);
  // Once removed, the call, its history and any new join are all treated as unknown. The live call
  // and a count of one remaining call show that only the ended call went.
  EXPECT_EQ(f.get("acme", "c1").error().code(), "QUOR_VOICE_CALL_NOT_FOUND");
  EXPECT_TRUE(f.history("acme", "c1").empty());
  EXPECT_EQ(f.join("acme", "carol", "c1", "c").error().code(), "QUOR_VOICE_CALL_NOT_FOUND");
  EXPECT_EQ(f.voice().calls.size(), 1u);
  EXPECT_FALSE(f.get("acme", "live").has_error());
  // The call's closed session follows a minute after the call ended.
  EXPECT_TRUE(f.record("s-a"));
  // The session ended with the call at t0 + 1000 and goes exactly a minute after that, leaving the
  // registry empty.
  sweep_at(t0 + 1000 + 60000);
  EXPECT_TRUE(f.voice().transports.empty());

  // The id is free again, for a call with a history of its own.
  EXPECT_FALSE(f.create("acme", "owner", "c1").has_error());
  // The recreated call starts a fresh history at sequence 1, so nothing of the removed call's
  // history carries over.
  ASSERT_EQ(f.history("acme", "c1").size(), 1u);
  EXPECT_EQ(f.history("acme", "c1").front().sequence(), 1u);
}

TEST(TransportSweeper, RunsAtLeastOncePerCallRetention) {
  struct Case {
    std::int64_t retention_ms, period_ms;
  };
  // The period is the retention capped at 60000 ms and raised to at least 1000 ms, so a 10 ms
  // retention still sweeps only once a second.
  for (const Case& c :
       {Case{86400000, 60000}, Case{60000, 60000}, Case{5000, 5000}, Case{10, 1000}}) {
    RuntimeConfig config;
    config.voice_call_retention_ms = c.retention_ms;
    // No scene is built, since only the sweeper's period is read.
    TransportFixture f(config, false);
    EXPECT_EQ(transport_sweeper(f.ctx).period_ms, c.period_ms) << c.retention_ms;
  }
}

}  // namespace
}  // namespace quor::runtime::voice
