// ReportCallMetrics: validation, the adaptation advice and the quality hysteresis.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::metrics;
using quor::testing::VoiceFixture;
using Refusal = std::pair<std::string, std::string>;

// The expected results pin the marks, all inclusive. Mild advice starts at rtt 250, jitter 40 or
// loss 0.05. High advice starts at rtt 400, jitter 80 or loss 0.12. The row 399.9/79.9/0.1199 sits
// just under every high mark, so it only gets mild advice. Any single figure at a high mark picks
// the high advice, even when the others are zero.
TEST(DecideAdaptation, ThresholdsAreInclusiveAndTheStrongerRuleWins) {
  struct Case {
    double rtt, jitter, loss;
    // A null reason means decide_adaptation is expected to return an empty optional for that row.
    const char* reason;  // nullptr: no decision
  };
  const Case cases[] = {
      {250.0, 0, 0, "mild_network_pressure"},
      {249.9, 0, 0, nullptr},
      {0, 40.0, 0, "mild_network_pressure"},
      {0, 0, 0.05, "mild_network_pressure"},
      {0, 0, 0.12, "high_loss_or_jitter"},
      {0, 80.0, 0, "high_loss_or_jitter"},
      {400.0, 0, 0, "high_loss_or_jitter"},
      {399.9, 79.9, 0.1199, "mild_network_pressure"},
      {0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    const auto decision = decide_adaptation(c.rtt, c.jitter, c.loss);
    // The ASSERT ends the test on a mismatch, so the dereferences below only run when a decision
    // exists. The streamed figures name the failing row.
    ASSERT_EQ(decision.has_value(), c.reason != nullptr)
        << c.rtt << " " << c.jitter << " " << c.loss;
    if (!decision) continue;
    EXPECT_EQ(decision->reason(), c.reason);
    // There are only two advice levels. High advice is 24 kbps, 40 ms ptime and DTX requested.
    // Mild advice is 32 kbps, 30 ms and no DTX. Both turn FEC on.
    const bool high = std::string(c.reason) == "high_loss_or_jitter";
    EXPECT_EQ(decision->target_bitrate_kbps(), high ? 24u : 32u);
    EXPECT_EQ(decision->target_ptime_ms(), high ? 40u : 30u);
    EXPECT_TRUE(decision->enable_fec());
    EXPECT_EQ(decision->request_dtx(), high);
  }
}

// Every test here starts from call c1 in tenant acme, created by owner, with alice joined as
// participant "a".
struct MetricsFixture : VoiceFixture {
  MetricsFixture() {
    create("acme", "owner", "c1");
    join("acme", "alice", "c1", "a");
  }
};

// The figures 120/12.5/0.02 are under every mild mark, so no advice is given and the call stays
// active. The padded id " a " still finds participant "a". The event summary formats jitter with
// three decimals (12.5 → "12.500") and loss with five (0.02 → "0.02000").
TEST(ReportCallMetrics, StoresTheFiguresAndAnnouncesThem) {
  MetricsFixture f;
  // The fixed clock lets the test check that the call and the participant are both stamped with
  // the report time.
  f.clock->set(6000);
  v1::VoiceNetworkMetrics m = metrics(120, 12.5, 0.02);
  m.set_concealed_samples(7);
  const auto reply = f.report("acme", "alice", "c1", " a ", m);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_FALSE(reply.has_adaptation());
  EXPECT_EQ(reply.call().state(), kCallActive);
  EXPECT_EQ(reply.call().updated_at_unix_ms(), 6000);
  const auto& p = reply.call().participants(0);
  EXPECT_EQ(p.latest_metrics().concealed_samples(), 7u);
  EXPECT_EQ(p.latest_metrics().jitter_ms(), 12.5);
  EXPECT_EQ(p.last_updated_unix_ms(), 6000);
  const auto event = f.history("acme", "c1").back();
  EXPECT_EQ(event.event_type(), kEventMetricsReported);
  EXPECT_EQ(event.participant_id(), "a");
  EXPECT_EQ(event.summary().at("jitter_ms"), "12.500");
  EXPECT_EQ(event.summary().at("packet_loss_ratio"), "0.02000");
  EXPECT_FALSE(event.has_adaptation());
}

// Jitter 80 reaches the high mark. That report moves the call from state "2" to "3" and adds two
// events: the metrics report, which carries the advice, then a quality change with no participant
// id. Recovery needs every figure at or below its low mark. Jitter 30.0 recovers while 31 does
// not, with rtt 150 and loss 0.03 in both reports.
TEST(ReportCallMetrics, DegradesAtTheHighMarkAndRecoversOnlyBelowAllLowMarks) {
  MetricsFixture f;
  // Counting from the current size keeps the indexes below independent of how many events the
  // fixture's setup recorded.
  const std::size_t before = f.history("acme", "c1").size();
  const auto degraded = f.report("acme", "alice", "c1", "a", metrics(0, 80.0, 0));
  EXPECT_EQ(degraded.call().state(), kCallDegraded);
  EXPECT_EQ(degraded.adaptation().reason(), "high_loss_or_jitter");
  auto events = f.history("acme", "c1");
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].event_type(), kEventMetricsReported);
  EXPECT_EQ(events[before].state(), kCallDegraded);
  EXPECT_EQ(events[before].adaptation().reason(), "high_loss_or_jitter");
  EXPECT_EQ(events[before + 1].event_type(), kEventQualityChanged);
  EXPECT_EQ(events[before + 1].state(), kCallDegraded);
  EXPECT_EQ(events[before + 1].participant_id(), "");
  EXPECT_EQ(events[before + 1].summary().at("from"), "2");
  EXPECT_EQ(events[before + 1].summary().at("to"), "3");

  // Above one low mark: stays degraded, no advice, one event.
  const auto stays = f.report("acme", "alice", "c1", "a", metrics(150, 31, 0.03));
  EXPECT_EQ(stays.call().state(), kCallDegraded);
  EXPECT_FALSE(stays.has_adaptation());
  EXPECT_EQ(f.history("acme", "c1").size(), before + 3);

  // A recovering report adds two events, the report and a quality change from "3" back to "2", so
  // the count grows by two.
  const auto recovered = f.report("acme", "alice", "c1", "a", metrics(150, 30.0, 0.03));
  EXPECT_EQ(recovered.call().state(), kCallActive);
  events = f.history("acme", "c1");
  ASSERT_EQ(events.size(), before + 5);
  EXPECT_EQ(events.back().summary().at("from"), "3");
  EXPECT_EQ(events.back().summary().at("to"), "2");
}

// Accepted edge values are rtt -0.0 (not below zero), loss exactly 1.0 and an audio level of
// +12.0, since only finiteness is checked there. The row -0.001/-1/2 breaks three rules but
// reports only rtt, so checks run in the order rtt, jitter, loss, then audio level. NaN fails the
// loss range check as well as the finiteness checks.
TEST(ReportCallMetrics, InvalidFiguresAreRefusedWithTheFirstBrokenRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    v1::VoiceNetworkMetrics m;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {metrics(-0.0, 0, 1.0), nullptr},
      {metrics(0, 0, 0, 12.0), nullptr},
      {metrics(-0.001, -1, 2), "metrics.rtt_ms must be a finite non-negative value"},
      {metrics(inf, 0, 0), "metrics.rtt_ms must be a finite non-negative value"},
      {metrics(0, nan, 0), "metrics.jitter_ms must be a finite non-negative value"},
      {metrics(0, 0, 1.0000001), "metrics.packet_loss_ratio must be within [0.0, 1.0]"},
      {metrics(0, 0, -0.0001), "metrics.packet_loss_ratio must be within [0.0, 1.0]"},
      {metrics(0, 0, nan), "metrics.packet_loss_ratio must be within [0.0, 1.0]"},
      {metrics(0, 0, 0, -inf), "metrics.audio_level_dbov must be finite"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, so an accepted report cannot leave stored figures behind for
    // the next case's has_latest_metrics check.
    MetricsFixture f;
    const std::size_t events = f.history("acme", "c1").size();
    const auto reply = f.report("acme", "alice", "c1", "a", c.m);
    // Refused and accepted reports alike return the call view.
    EXPECT_TRUE(reply.has_call());
    if (c.message == nullptr) {
      EXPECT_FALSE(reply.has_error()) << reply.error().message();
      continue;
    }
    EXPECT_EQ(code_and_message(reply.error()), Refusal("QUOR_VOICE_INVALID_METRICS", c.message));
    // A refused report records no event and stores no figures.
    EXPECT_EQ(f.history("acme", "c1").size(), events);
    EXPECT_FALSE(reply.call().participants(0).has_latest_metrics());
  }
}

// Each case passes every earlier check and fails exactly one, so the table fixes the order. Call
// lookup comes first, then the terminal state (before metrics are even required), metric presence
// and validity, participant lookup, departure, principal presence and principal scope. Only an
// unknown call returns no view. Here a departed participant is refused with the
// INVALID_PARTICIPANT code.
TEST(ReportCallMetrics, RefusalsInOrder) {
  MetricsFixture f;
  f.join("acme", "bob", "c1", "b");
  f.leave("acme", "bob", "c1", "b");
  f.create("acme", "owner", "ended");
  f.end("acme", "owner", "ended");
  // These figures are valid and under every mark, so each refusal below comes only from the check
  // that the case targets.
  const v1::VoiceNetworkMetrics fine = metrics(10, 1, 0);
  struct Case {
    std::string principal, call, participant;
    // An empty optional sends the request without metrics, which is how the "metrics is required"
    // refusal is reached.
    std::optional<v1::VoiceNetworkMetrics> m;
    Refusal expected;
    // Whether the refusal reply still carries the call view.
    bool view;
  };
  const Case cases[] = {
      {"alice", "nope", "a", fine, {"QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"}, false},
      {"alice",
       "ended",
       "a",
       std::nullopt,
       {"QUOR_VOICE_CALL_TERMINAL", "voice call already terminal"},
       true},
      // The figures are checked before the participant is looked up.
      {"alice",
       "c1",
       "x",
       std::nullopt,
       {"QUOR_VOICE_INVALID_METRICS", "metrics is required"},
       true},
      {"alice",
       "c1",
       "x",
       metrics(-1, 0, 0),
       {"QUOR_VOICE_INVALID_METRICS", "metrics.rtt_ms must be a finite non-negative value"},
       true},
      {"alice",
       "c1",
       "x",
       fine,
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant not found in call"},
       true},
      {"bob",
       "c1",
       "b",
       fine,
       {"QUOR_VOICE_INVALID_PARTICIPANT", "participant already left call"},
       true},
      {"",
       "c1",
       "a",
       fine,
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for voice mutation"},
       true},
      {"owner",
       "c1",
       "a",
       fine,
       {"QUOR_FORBIDDEN_PARTICIPANT_SCOPE", "participant principal scope mismatch"},
       true},
  };
  for (const Case& c : cases) {
    // All cases share one fixture. This works only because every case is refused and so changes
    // nothing.
    const auto reply = f.report("acme", c.principal, c.call, c.participant, c.m);
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.call << " " << c.participant;
    EXPECT_EQ(reply.has_call(), c.view);
    // Refusals never carry adaptation advice.
    EXPECT_FALSE(reply.has_adaptation());
  }
}

}  // namespace
}  // namespace quor::runtime::voice
