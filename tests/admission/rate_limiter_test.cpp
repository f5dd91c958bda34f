// The rate limiter: fixed windows per (tenant, principal), refusals that neither count nor move
// the window, the edges of its figures, and dropping windows whose period has passed.

#include "services/admission/rate_limiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quor/v1/common.pb.h"
#include "services/invocation/invocation_state.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

using runtime::admission::drop_ended_rate_windows;
using runtime::admission::rate_limit_check;
using runtime::admission::RateDecision;

// Fixed start instant for every fixture clock; each expected reset and retry figure below is this
// plus or minus a whole number of milliseconds.
constexpr std::int64_t kLimiterNow = 1'700'000'000'000;

// Builds a config that sets only the window length and the per-window count, leaving every other
// field at its default.
runtime::RuntimeConfig limits(std::int64_t window_ms, std::uint32_t per_window) {
  runtime::RuntimeConfig config;
  config.rate_limit_window_ms = window_ms;
  config.rate_limit_per_window = per_window;
  return config;
}

v1::Envelope limiter_envelope(const std::string& tenant, const std::string& principal) {
  v1::Envelope e;
  e.set_tenant_id(tenant);
  e.set_principal_id(principal);
  return e;
}

// With a limit of 2 and a 60000 ms window, the first call leaves 2 - 1 = 1 remaining, resets at
// start + 60000 and asks for no wait.
TEST(RateLimiter, CountsWithinTheWindowAndRefusesBeyondIt) {
  StateFixture f(limits(60000, 2), kLimiterNow);
  const v1::Envelope e = limiter_envelope("acme", "alice");
  const RateDecision first = rate_limit_check(f.ctx, &e);
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.quota_limit, 2);
  EXPECT_EQ(first.quota_remaining, 1);
  EXPECT_EQ(first.reset_at_unix_ms, kLimiterNow + 60000);
  EXPECT_EQ(first.retry_after_ms, 0);

  f.clock->set(kLimiterNow + 1000);
  EXPECT_TRUE(rate_limit_check(f.ctx, &e).allowed);
  f.clock->set(kLimiterNow + 2000);
  // The third call, at +2000, is refused with a wait of reset minus now: 60000 - 2000 = 58000. The
  // reset stays put because a refusal neither counts nor moves the window.
  const RateDecision refused = rate_limit_check(f.ctx, &e);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.quota_remaining, 0);
  EXPECT_EQ(refused.retry_after_ms, 58000);
  EXPECT_EQ(refused.reset_at_unix_ms, kLimiterNow + 60000);

  // Exactly one window after its start a new one begins.
  f.clock->set(kLimiterNow + 60000);
  // The new window starts at the current time, so its reset is start + 60000 + 60000.
  const RateDecision renewed = rate_limit_check(f.ctx, &e);
  EXPECT_TRUE(renewed.allowed);
  EXPECT_EQ(renewed.quota_remaining, 1);
  EXPECT_EQ(renewed.reset_at_unix_ms, kLimiterNow + 120000);
}

TEST(RateLimiter, KeysDefaultTheirEmptyParts) {
  StateFixture f(limits(60000, 1), kLimiterNow);
  const v1::Envelope anonymous = limiter_envelope("", "");
  const v1::Envelope principal_only = limiter_envelope("", "p");
  const v1::Envelope explicit_default = limiter_envelope("default", "p");
  // A null envelope and an envelope with empty tenant and principal share one key. With a limit of
  // 1, the null call uses it up and the anonymous envelope is refused.
  EXPECT_TRUE(rate_limit_check(f.ctx, nullptr).allowed);
  EXPECT_FALSE(rate_limit_check(f.ctx, &anonymous).allowed);  // "default" / "anonymous"
  // An empty tenant alone becomes "default", so principal p gets its own window, which the
  // explicit "default" tenant then finds already used.
  EXPECT_TRUE(rate_limit_check(f.ctx, &principal_only).allowed);
  EXPECT_FALSE(rate_limit_check(f.ctx, &explicit_default).allowed);
}

TEST(RateLimiter, SettingsBelowOneActAsOne) {
  // A window of 1 ms and a limit of 1.
  StateFixture zero(limits(0, 0), kLimiterNow);
  const RateDecision first = rate_limit_check(zero.ctx, nullptr);
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.quota_limit, 1);
  EXPECT_EQ(first.reset_at_unix_ms, kLimiterNow + 1);
  const RateDecision second = rate_limit_check(zero.ctx, nullptr);
  EXPECT_FALSE(second.allowed);
  // The wait is reset minus now: (start + 1) - start = 1.
  EXPECT_EQ(second.retry_after_ms, 1);
  zero.clock->set(kLimiterNow + 1);
  EXPECT_TRUE(rate_limit_check(zero.ctx, nullptr).allowed);
}

TEST(RateLimiter, LongWindowsAndClockStepsBackStayInRange) {
  StateFixture f(limits(std::numeric_limits<std::int64_t>::max(), 1), kLimiterNow);
  EXPECT_TRUE(rate_limit_check(f.ctx, nullptr).allowed);
  const RateDecision refused = rate_limit_check(f.ctx, nullptr);
  EXPECT_FALSE(refused.allowed);
  // The wait is capped at the int32 maximum instead of following the size of the window.
  EXPECT_EQ(refused.retry_after_ms, std::numeric_limits<std::int32_t>::max());

  StateFixture g(limits(60000, 1), kLimiterNow);
  EXPECT_TRUE(rate_limit_check(g.ctx, nullptr).allowed);
  // Stepping the clock back 5000 ms before the window's start opens no new window; the wait grows
  // to 60000 + 5000 = 65000.
  g.clock->set(kLimiterNow - 5000);
  const RateDecision back = rate_limit_check(g.ctx, nullptr);
  EXPECT_FALSE(back.allowed);
  EXPECT_EQ(back.retry_after_ms, 65000);
}

TEST(RateLimiter, WindowsWhosePeriodHasPassedAreDroppedAndTheNextCallStartsAfresh) {
  StateFixture f(limits(60000, 1), kLimiterNow);
  // Windows are keyed by the (tenant, principal) pair; holding a reference lets the test watch
  // entries vanish after the drop.
  auto& windows = f.state().invocation->rate_windows;
  const v1::Envelope early = limiter_envelope("acme", "early");
  const v1::Envelope late = limiter_envelope("acme", "late");
  // Three windows start at +0 (early), +30000 (late) and +90000 (the null envelope's default key).
  EXPECT_TRUE(rate_limit_check(f.ctx, &early).allowed);
  f.clock->set(kLimiterNow + 30000);
  EXPECT_TRUE(rate_limit_check(f.ctx, &late).allowed);
  // A window that starts after `now` (the clock stepped back) has not passed.
  f.clock->set(kLimiterNow + 90000);
  EXPECT_TRUE(rate_limit_check(f.ctx, nullptr).allowed);

  // A window ends at its start plus the window length. At +59999 nothing has ended; at +60000 only
  // early's has. Late's runs to +90000, and the default key's starts after this now, which leaves
  // two.
  EXPECT_EQ(drop_ended_rate_windows(f.state().config, *f.state().invocation, kLimiterNow + 59999),
            0u);
  EXPECT_EQ(drop_ended_rate_windows(f.state().config, *f.state().invocation, kLimiterNow + 60000),
            1u);
  EXPECT_FALSE(windows.contains({"acme", "early"}));
  EXPECT_EQ(windows.size(), 2u);

  f.clock->set(kLimiterNow + 60000);
  // Early's key was dropped, so this call opens a window at +60000 with its reset at +120000.
  const RateDecision fresh = rate_limit_check(f.ctx, &early);
  EXPECT_TRUE(fresh.allowed);
  EXPECT_EQ(fresh.reset_at_unix_ms, kLimiterNow + 120000);
  // The kept window still counts its call.
  EXPECT_FALSE(rate_limit_check(f.ctx, &late).allowed);
}

}  // namespace
}  // namespace quor::testing
