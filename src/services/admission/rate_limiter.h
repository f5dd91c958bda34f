#pragma once
// The rate limiter every invocation path asks before admitting a call: one fixed window per
// (tenant, principal) pair, counting the calls it admits. A pure check: it never waits, never
// queues and builds no error of its own; callers turn a refusal into theirs.

#include <cstddef>
#include <cstdint>

namespace quor::v1 {
class Envelope;
}  // namespace quor::v1

namespace quor::runtime {

struct RuntimeConfig;
struct RuntimeContext;

namespace invocation {
struct InvocationState;
}  // namespace invocation

namespace admission {

struct RateDecision {
  bool allowed = false;
  // The end of the window the call was counted against.
  std::int64_t reset_at_unix_ms = 0;
  std::int32_t quota_remaining = 0;
  std::int32_t quota_limit = 0;
  // 0 when allowed; else the rest of the window, 1..=2147483647 ms.
  std::int32_t retry_after_ms = 0;
};

// Counts the call against the window of the envelope's tenant ("default" when empty or without
// an envelope) and principal ("anonymous" likewise), both taken as they arrive. A window starts
// with the first call after the previous one ended; a refused call neither counts nor moves it.
// Reads `rate_limit_window_ms` and `rate_limit_per_window` (each at least 1) and the clock once.
RateDecision rate_limit_check(const RuntimeContext& ctx, const v1::Envelope* envelope);

// Drops every window whose period has passed at `now` without a call: the next call of its pair
// would start a fresh window anyway, so only the memory changes. Returns how many were dropped.
std::size_t drop_ended_rate_windows(const RuntimeConfig& config, invocation::InvocationState& st,
                                    std::int64_t now);

}  // namespace admission
}  // namespace quor::runtime
