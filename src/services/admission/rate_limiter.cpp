/*
 * Counts admitted calls in one fixed window per (tenant, principal) pair, kept in the invocation
 * state's `rate_windows` map. `rate_limit_check` reads the clock once, clamps the configured
 * window and limit to at least 1, and updates or creates the pair's window inside the map's entry
 * callback, so the count and the decision come from the same locked view.
 * `drop_ended_rate_windows` is the sweep side: it uses the same `rate_window_ended` test, so a
 * window it drops is one the next call would have restarted anyway.
 */
#include "services/admission/rate_limiter.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "quor/v1/common.pb.h"
#include "runtime/clock.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::admission {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // If the sum overflows and `b` is positive, `a` must be positive too, so the true sum lies above
  // the range; otherwise it lies below.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t effective_rate_window_ms(const RuntimeConfig& config) {
  // A window of 0 would make `rate_window_ended` true for every call, so each call would start a
  // fresh window and nothing would ever be refused.
  return std::max<std::int64_t>(config.rate_limit_window_ms, 1);
}

// A window's period has passed: its pair's next call starts a new one.
bool rate_window_ended(const RateWindow& w, std::int64_t window, std::int64_t now) {
  return saturating_sub(now, w.window_start_unix_ms) >= window;
}

}  // namespace

RateDecision rate_limit_check(const RuntimeContext& ctx, const v1::Envelope* envelope) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  const RuntimeConfig& config = ctx.state->config;
  const std::int64_t window = effective_rate_window_ms(config);
  // Compared as a signed 32-bit number, as the window's count is.
  const std::int32_t limit =
      std::max<std::int32_t>(static_cast<std::int32_t>(config.rate_limit_per_window), 1);

  // Without an envelope, both ids start empty and take the defaults below.
  std::string tenant = envelope != nullptr ? envelope->tenant_id() : std::string();
  std::string principal = envelope != nullptr ? envelope->principal_id() : std::string();
  if (tenant.empty()) tenant = "default";
  if (principal.empty()) principal = "anonymous";

  RateDecision decision;
  decision.quota_limit = limit;
  ctx.state->invocation->rate_windows.with_entry_or_insert(
      {std::move(tenant), std::move(principal)}, [] { return RateWindow{}; },
      [&](RateWindow& w) {
        // A count of zero means nothing has been counted against this window yet, so its start
        // time carries no meaning and the call opens a new window at `now`.
        const bool fresh = w.count == 0;
        if (fresh || rate_window_ended(w, window, now)) {
          w.window_start_unix_ms = now;
          w.count = 1;
          decision.allowed = true;
        } else if (w.count < limit) {
          ++w.count;
          decision.allowed = true;
        }
        const std::int64_t end = saturating_add(w.window_start_unix_ms, window);
        if (!decision.allowed) {
          // Example: window 1000 started at 10000, refused at 10400, so end is 11000 and retry is
          // 600. The floor of 1 keeps a refusal from ever reporting 0.
          decision.retry_after_ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(
              saturating_sub(end, now), 1, std::numeric_limits<std::int32_t>::max()));
        }
        // Counts above the limit (after the limit was lowered) report 0 remaining, not a negative
        // number.
        decision.quota_remaining = std::max(limit - w.count, 0);
        decision.reset_at_unix_ms = end;
      });
  return decision;
}

std::size_t drop_ended_rate_windows(const RuntimeConfig& config, invocation::InvocationState& st,
                                    std::int64_t now) {
  const std::int64_t window = effective_rate_window_ms(config);
  // Under each shard's write lock, so a call counted meanwhile either lands before the check
  // (and keeps its window) or after the removal (and starts a fresh one).
  return st.rate_windows.remove_where(
      [&](const auto&, const RateWindow& w) { return rate_window_ended(w, window, now); });
}

}  // namespace quor::runtime::admission
