/*
 * Reads the wall clock as Unix milliseconds and subtracts 64-bit values without wrapping;
 * SystemClock only forwards to the free function.
 */
#include "runtime/clock.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace quor::runtime {

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (since.count() < 0) {
    std::fputs("[quor] WARNING: system clock before UNIX epoch \xE2\x80\x94 timestamps will be 0\n",
               stderr);
    return 0;
  }
  return static_cast<std::int64_t>(ms);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // On overflow the true result lies past the end that b's sign points to: INT64_MIN - 1 gives
  // INT64_MIN, and INT64_MAX - (-1) gives INT64_MAX.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t SystemClock::now_unix_ms() const { return runtime::now_unix_ms(); }

}  // namespace quor::runtime
