#pragma once
// Wall-clock time in Unix milliseconds, and the clock the runtime context carries (tests
// substitute their own).

#include <cstdint>

namespace quor::runtime {

// Milliseconds since the Unix epoch, truncated; 0 (with a warning line) before the epoch.
std::int64_t now_unix_ms();

// a - b, saturated at the int64 range: the age of a record whose stored time is arbitrary.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
};

}  // namespace quor::runtime
