#pragma once
// A periodic tick for background loops. The first tick completes at once. A tick that is awaited
// late completes at once and moves the schedule: the next tick is due one period after it, so a
// loop that fell behind never gets a burst of catch-up ticks. Cancelling a pending tick (for
// example as the losing side of `||`) leaves the schedule unchanged.
//
// A ticker belongs to one task; it is not awaited from two tasks at the same time.

#include <chrono>

#include <asio.hpp>

namespace quor::runtime::sync {

class Ticker {
 public:
  using clock = std::chrono::steady_clock;

  // `period` must be positive.
  Ticker(const asio::any_io_executor& executor, clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  asio::awaitable<void> tick();

  clock::duration period() const noexcept { return period_; }

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace quor::runtime::sync
