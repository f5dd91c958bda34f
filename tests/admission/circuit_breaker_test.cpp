// The circuit breaker: failure runs opening it, the open pause, one probe at a time while
// half-open, closing after enough successful probes, and a probe that never reports.

#include "services/admission/circuit_breaker.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "services/invocation/invocation_state.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

using runtime::admission::circuit_check;
using runtime::admission::circuit_record_failure;
using runtime::admission::circuit_record_success;
using runtime::admission::circuit_scope;
using runtime::admission::circuit_snapshot;

// Fixed start time for the fixture clock; at() moves the clock to offsets from it.
constexpr std::int64_t kBreakerNow = 1'700'000'000'000;

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // The config is passed through so that a subclass can change breaker settings such as the
  // failure threshold.
  explicit CircuitBreakerTest(runtime::RuntimeConfig config = {})
      : f_(std::move(config), kBreakerNow) {}

  void at(std::int64_t offset_ms) { f_.clock->set(kBreakerNow + offset_ms); }
  // circuit_check returns something only when it refuses, so an empty result means admitted. Every
  // helper uses n1, cam and shoot, so they all share one breaker entry.
  bool admitted() { return !circuit_check(f_.ctx, "n1", "cam", "shoot"); }
  void fail() { circuit_record_failure(f_.ctx, "n1", "cam", "shoot"); }
  void succeed() { circuit_record_success(f_.ctx, "n1", "cam", "shoot"); }
  v1::CircuitBreakerStatus status() { return circuit_snapshot(f_.state(), "n1", "cam", "shoot"); }

  StateFixture f_;
};

TEST_F(CircuitBreakerTest, FiveFailuresOpenItForTheOpenDuration) {
  // Failures one second apart, the fifth at +4000 ms, stay within the failure window and reach the
  // threshold.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(admitted()) << i;
    at(i * 1000);
    fail();
  }
  EXPECT_EQ(status().state(), 2);
  EXPECT_EQ(status().failure_count(), 5);
  at(4000 + 19999);
  const auto refused = circuit_check(f_.ctx, "n1", "cam", "shoot");
  ASSERT_TRUE(refused);
  // The literal is split because \x1f followed by "ca" would be read as one longer hex escape. The
  // scope is the node and the capability joined by the 0x1f byte, and the function is left out.
  EXPECT_EQ(refused->scope(), std::string("n1\x1f"
                                          "cam"));
  EXPECT_EQ(refused->state(), 2);

  // Exactly the open duration after the fifth failure: this call is the probe.
  at(4000 + 20000);
  EXPECT_TRUE(admitted());
  EXPECT_EQ(status().state(), 3);
  EXPECT_FALSE(admitted());  // one probe at a time

  succeed();
  // One successful probe is not enough: the breaker stays in state 3 and grants one more permit. A
  // second success returns it to state 1 with both counts reset.
  EXPECT_EQ(status().state(), 3);
  EXPECT_TRUE(admitted());  // the one granted permit
  EXPECT_FALSE(admitted());
  succeed();
  EXPECT_EQ(status().state(), 1);
  EXPECT_EQ(status().failure_count(), 0);
  EXPECT_EQ(status().success_count(), 0);
  EXPECT_TRUE(admitted());
}

TEST_F(CircuitBreakerTest, FailuresFurtherApartThanTheWindowRestartTheRun) {
  // Failures 31 seconds apart never accumulate, so the window is shorter than that; the one-second
  // spacing in the first test shows it covers at least four seconds.
  for (int i = 0; i < 10; ++i) {
    at(i * 31000);
    fail();
    EXPECT_EQ(status().failure_count(), 1);
    EXPECT_EQ(status().state(), 1);
  }
}

TEST_F(CircuitBreakerTest, AFailedProbeReopensAtOnce) {
  // All five failures happen at the start time, so the probe becomes due at +20000 ms.
  for (int i = 0; i < 5; ++i) fail();
  at(20000);
  EXPECT_TRUE(admitted());
  // The probe's failure reopens the breaker at once, stamped with the time of that failure.
  fail();
  EXPECT_EQ(status().state(), 2);
  EXPECT_EQ(status().state_changed_at_unix_ms(), kBreakerNow + 20000);
  EXPECT_FALSE(admitted());
}

TEST_F(CircuitBreakerTest, AProbeThatNeverReportsIsReplacedAfterAnotherPause) {
  for (int i = 0; i < 5; ++i) fail();
  at(20000);
  EXPECT_TRUE(admitted());  // the probe, which never reports
  // An unreported probe holds the slot for another full open duration, here until +40000 ms,
  // before a new probe is let through.
  at(39999);
  EXPECT_FALSE(admitted());
  at(40000);
  EXPECT_TRUE(admitted());
  EXPECT_FALSE(admitted());
}

TEST_F(CircuitBreakerTest, SuccessesOnClosedOrOpenBreakers) {
  EXPECT_TRUE(admitted());
  succeed();  // no entry: nothing is created
  EXPECT_FALSE(
      f_.state().invocation->circuits.contains(std::string("n1\x1f"
                                                           "cam")));
  at(5);
  fail();
  fail();
  // A success on a closed breaker resets the failure count but keeps the time of the last failure.
  succeed();
  EXPECT_EQ(status().failure_count(), 0);
  EXPECT_EQ(status().last_failure_unix_ms(), kBreakerNow + 5);
  for (int i = 0; i < 5; ++i) fail();
  succeed();  // a late success does not close an open breaker
  EXPECT_EQ(status().state(), 2);
}

TEST_F(CircuitBreakerTest, ScopesAndTheUnknownSnapshot) {
  // The second part is the capability when one is given, else the function name, else "default";
  // an empty node leaves the part before 0x1f empty.
  EXPECT_EQ(circuit_scope("n1", "", "fn"), std::string("n1\x1f"
                                                       "fn"));
  EXPECT_EQ(circuit_scope("n1", "", ""), std::string("n1\x1f"
                                                     "default"));
  EXPECT_EQ(circuit_scope("", "cam", "fn"), std::string("\x1f"
                                                        "cam"));
  const v1::CircuitBreakerStatus unknown = circuit_snapshot(f_.state(), "n9", "x", "");
  // A scope with no entry reads as state 1, with zero counts and a zero change time.
  EXPECT_EQ(unknown.state(), 1);
  EXPECT_EQ(unknown.scope(), std::string("n9\x1fx"));
  EXPECT_EQ(unknown.failure_count(), 0);
  EXPECT_EQ(unknown.state_changed_at_unix_ms(), 0);
}

// Lowers the failure threshold to one so that a subclass can test that edge case.
runtime::RuntimeConfig threshold_one() {
  runtime::RuntimeConfig config;
  config.circuit_failure_threshold = 1;
  return config;
}

class CircuitThresholdOne : public CircuitBreakerTest {
 protected:
  CircuitThresholdOne() : CircuitBreakerTest(threshold_one()) {}
};

TEST_F(CircuitThresholdOne, TheFirstFailureCreatesItOpen) {
  // With a threshold of one, the first failure creates the entry already in the state that refuses
  // calls.
  fail();
  EXPECT_EQ(status().state(), 2);
  EXPECT_EQ(status().failure_count(), 1);
  EXPECT_FALSE(admitted());
}

}  // namespace
}  // namespace quor::testing
