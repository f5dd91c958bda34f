/*
 * Checks one pass of invocation_pass at a fixed clock. Finished invocations past the cutoff are
 * removed, along with every idempotency and request-index entry that still points at them, while
 * younger or still-running invocations stay. Rate windows whose period has fully passed are
 * dropped. Each test fills the maps directly through StateFixture, calls the pass once with
 * kSweepNow, and inspects what remains.
 */
#include "services/invocation/invocation_sweep.h"

#include <gtest/gtest.h>

#include "services/invocation/invocation_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::StateFixture;

// Fixed current time, given both to the fixture clock and to the pass, so every age below is an
// exact difference from it.
constexpr std::int64_t kSweepNow = 1'700'000'000'000;

TEST(InvocationPass, RemovesFinishedInvocationsPastRetentionWithTheirSlots) {
  StateFixture f({}, kSweepNow);
  auto& st = f.state();
  // Validation would refuse this; the sweeper still never keeps less than the idempotency window.
  st.config.invocation_retention_ms = 3600000;
  // One day before now. "done" completed exactly at this cutoff and is removed, while "young"
  // completed 1 ms later and stays. So the boundary here sits at one day, not at the configured
  // hour, and an age equal to it counts as expired.
  const std::int64_t old = kSweepNow - 86400000;
  // The fields are, in order: id, state, creation time, completion time and idempotency slot. A
  // completed record is aged from its completion time.
  st.invocation->invocations.insert_or_assign("done",
                                              {"done", kInvocationCompleted, 0, old, "slot-a"});
  st.invocation->invocations.insert_or_assign("young",
                                              {"young", kInvocationFailed, 0, old + 1, ""});
  // Created 1 ms before the cutoff, yet it is expected to survive: a running invocation is kept
  // whatever its age.
  st.invocation->invocations.insert_or_assign("running",
                                              {"running", kInvocationRunning, old - 1, 0, ""});
  // Never completed: aged from its creation.
  st.invocation->invocations.insert_or_assign("created",
                                              {"created", kInvocationCancelled, old, 0, "slot-b"});
  // slot-a still resolves to "done", so removing "done" must also clear slot-a from the index,
  // fingerprint, in-flight and in-flight-key maps.
  st.invocation->idempotency_index.insert_or_assign("slot-a", "done");
  st.invocation->idempotency_index.insert_or_assign("slot-b", "newer");  // taken over: survives
  st.invocation->idempotency_fingerprints.insert_or_assign("slot-a", {"done", "v2:fp"});
  st.invocation->idempotency_inflight.insert_or_assign("slot-a", {"done"});
  st.invocation->idempotency_inflight_keys.insert_or_assign("slot-a", "done");
  // Aliases go only with the invocation they resolve to: alias-1 leaves with "done", and alias-2
  // stays with "young".
  st.invocation->request_index.insert_or_assign({"acme", "alias-1"}, "done");
  st.invocation->request_index.insert_or_assign({"acme", "alias-2"}, "young");

  invocation_pass(f.state().config, *f.state().invocation, kSweepNow);

  EXPECT_FALSE(st.invocation->invocations.contains("done"));
  // "created" has no completion time, so its creation time, exactly at the cutoff, makes it
  // expire.
  EXPECT_FALSE(st.invocation->invocations.contains("created"));
  EXPECT_TRUE(st.invocation->invocations.contains("young"));
  EXPECT_TRUE(st.invocation->invocations.contains("running"));
  EXPECT_FALSE(st.invocation->idempotency_index.contains("slot-a"));
  // slot-b now names "newer" rather than the removed "created", so removing "created" leaves it
  // untouched.
  EXPECT_EQ(st.invocation->idempotency_index.get("slot-b"), "newer");
  EXPECT_FALSE(st.invocation->idempotency_fingerprints.contains("slot-a"));
  EXPECT_FALSE(st.invocation->idempotency_inflight.contains("slot-a"));
  EXPECT_FALSE(st.invocation->idempotency_inflight_keys.contains("slot-a"));
  EXPECT_FALSE(st.invocation->request_index.contains({"acme", "alias-1"}));
  EXPECT_TRUE(st.invocation->request_index.contains({"acme", "alias-2"}));
  EXPECT_EQ(st.invocation->idempotency_counters[5].load(), 1u);
  EXPECT_EQ(st.invocation->idempotency_counters[6].load(), 1u);
}

TEST(InvocationPass, DropsRateWindowsWhosePeriodHasPassed) {
  StateFixture f({}, kSweepNow);
  auto& windows = f.state().invocation->rate_windows;
  const std::int64_t window = f.state().config.rate_limit_window_ms;
  // The first value is the window's start. "idle" began exactly one window length ago and is
  // dropped; "busy" began 1 ms later and is kept.
  windows.insert_or_assign({"acme", "idle"}, {kSweepNow - window, 3});
  windows.insert_or_assign({"acme", "busy"}, {kSweepNow - window + 1, 3});

  invocation_pass(f.state().config, *f.state().invocation, kSweepNow);

  EXPECT_FALSE(windows.contains({"acme", "idle"}));
  EXPECT_TRUE(windows.contains({"acme", "busy"}));
}

}  // namespace
}  // namespace quor::runtime::invocation
