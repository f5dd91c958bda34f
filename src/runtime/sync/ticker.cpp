#include "runtime/sync/ticker.h"

#include <stdexcept>

namespace quor::runtime::sync {
namespace {

// A timer fires a little after its deadline; within this margin the tick counts as on time and
// the schedule keeps its phase.
constexpr auto kOnTimeMargin = std::chrono::milliseconds(5);

}  // namespace

Ticker::Ticker(const asio::any_io_executor& executor, clock::duration period)
    : timer_(executor), period_(period), next_(clock::now()) {
  if (period <= clock::duration::zero()) {
    throw std::invalid_argument("ticker period must be positive");
  }
}

asio::awaitable<void> Ticker::tick() {
  if (clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  const auto now = clock::now();
  next_ = now > next_ + kOnTimeMargin ? now + period_ : next_ + period_;
}

}  // namespace quor::runtime::sync
