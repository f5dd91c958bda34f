/*
 * Cancellation state shared by every ShutdownToken copy: one mutex guards a flag and a queue of
 * suspended waits. cancel sets the flag, takes every queued waiter under the lock and completes
 * them after releasing it. start_wait queues a waiter with a cancellation hook, or completes it at
 * once when the flag is already set. A wait cancelled through its slot reaches cancel_waiter and
 * ends with operation_aborted.
 */
#include "runtime/sync/shutdown_token.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync {
namespace detail {

class ShutdownState : public std::enable_shared_from_this<ShutdownState> {
 public:
  using WaitWaiter = Waiter<>;

  // Only the first call wakes anyone; later calls see the flag under the lock and return.
  void cancel() {
    std::vector<WaiterQueue<WaitWaiter>::Entry> woken;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cancelled_.store(true, std::memory_order_release);
      woken = waiters_.take_all();
    }
    for (auto& entry : woken) entry.waiter->complete({});
  }

  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void start_wait(std::unique_ptr<WaitWaiter> waiter, asio::cancellation_slot slot) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        const std::uint64_t id = waiters_.push(std::move(waiter));
        hook_cancellation(slot, weak_from_this(), id);
        return;
      }
    }
    // Reached only when the token was already cancelled: the waiter completes without an error and
    // is never queued.
    waiter->complete({});
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<WaiterQueue<WaitWaiter>::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = waiters_.remove(id);
    }
    // Nothing is found when cancel already took the waiter, so a late hook neither aborts it nor
    // completes it a second time.
    if (entry) entry->waiter->abort();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  WaiterQueue<WaitWaiter> waiters_;
};

}  // namespace detail

ShutdownToken::ShutdownToken() : state_(std::make_shared<detail::ShutdownState>()) {}

void ShutdownToken::cancel() const { state_->cancel(); }

bool ShutdownToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

namespace {

// Takes the state by value: the awaitable starts lazily and may outlive the token it came from.
asio::awaitable<void> wait_for_cancel(std::shared_ptr<detail::ShutdownState> state) {
  // The check skips suspending when cancellation has already happened; start_wait checks again
  // under the lock.
  if (state->is_cancelled()) co_return;
  // A named initiation: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto initiation = [&state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    state->start_wait(detail::make_waiter<>(std::move(handler)), slot);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ShutdownToken::wait() const { return wait_for_cancel(state_); }

}  // namespace quor::runtime::sync
