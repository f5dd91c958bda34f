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
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

RateDecision rate_limit_check(const RuntimeContext& ctx, const v1::Envelope* envelope) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  const RuntimeConfig& config = ctx.state->config;
  const std::int64_t window = std::max<std::int64_t>(config.rate_limit_window_ms, 1);
  // Compared as a signed 32-bit number, as the window's count is.
  const std::int32_t limit =
      std::max<std::int32_t>(static_cast<std::int32_t>(config.rate_limit_per_window), 1);

  std::string tenant = envelope != nullptr ? envelope->tenant_id() : std::string();
  std::string principal = envelope != nullptr ? envelope->principal_id() : std::string();
  if (tenant.empty()) tenant = "default";
  if (principal.empty()) principal = "anonymous";

  RateDecision decision;
  decision.quota_limit = limit;
  ctx.state->invocation->rate_windows.with_entry_or_insert(
      {std::move(tenant), std::move(principal)}, [] { return RateWindow{}; },
      [&](RateWindow& w) {
        const bool fresh = w.count == 0;
        if (fresh || saturating_sub(now, w.window_start_unix_ms) >= window) {
          w.window_start_unix_ms = now;
          w.count = 1;
          decision.allowed = true;
        } else if (w.count < limit) {
          ++w.count;
          decision.allowed = true;
        }
        const std::int64_t end = saturating_add(w.window_start_unix_ms, window);
        if (!decision.allowed) {
          decision.retry_after_ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(
              saturating_sub(end, now), 1, std::numeric_limits<std::int32_t>::max()));
        }
        decision.quota_remaining = std::max(limit - w.count, 0);
        decision.reset_at_unix_ms = end;
      });
  return decision;
}

}  // namespace quor::runtime::admission
