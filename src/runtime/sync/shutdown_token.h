#pragma once
// The cancellation token of one run. Copies share one state: cancelling any copy cancels them all,
// and dropping a copy cancels nothing. Background tasks race their waits against it:
//
//   auto which = co_await (ticker.tick() || token.wait());
//   if (which.index() == 1) co_return;   // shutdown requested
//
// The losing branch of `||` is cancelled, so nothing is left waiting.

#include <memory>

#include <asio.hpp>

namespace quor::runtime::sync {

namespace detail {
class ShutdownState;
}

class ShutdownToken {
 public:
  ShutdownToken();

  // Idempotent; wakes every task waiting on any copy. Safe from any thread.
  void cancel() const;

  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once when it already is).
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

}  // namespace quor::runtime::sync
