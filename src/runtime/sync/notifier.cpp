/*
 * Implements Notifier on a shared state that holds a generation counter and a queue of suspended
 * waiters under one mutex. notify_all bumps the generation and drains the queue under the lock,
 * then completes the drained waiters after releasing it. wait_on checks the caller's seen
 * generation before suspending, and start_wait repeats that check under the lock before queuing.
 */
#include "runtime/sync/notifier.h"

#include <mutex>
#include <optional>
#include <vector>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync {
namespace detail {

class NotifierState : public std::enable_shared_from_this<NotifierState> {
 public:
  using WaitWaiter = Waiter<>;

  void notify_all() {
    std::vector<WaiterQueue<WaitWaiter>::Entry> woken;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      woken = waiters_.take_all();
    }
    // Completing after the lock is released keeps a handler that resumes at once and calls back
    // into this state from deadlocking on mutex_.
    for (auto& entry : woken) entry.waiter->complete({});
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // `seen` empty: wait for the next notify, whatever the generation.
  void start_wait(std::optional<std::uint64_t> seen, std::unique_ptr<WaitWaiter> waiter,
                  asio::cancellation_slot slot) {
    {
      std::lock_guard lock(mutex_);
      // Queues when no generation was given or none has passed since seen; e.g. seen 3 with
      // generation_ 3 waits, while generation_ 4 means a notify already came, so the waiter
      // completes at once below.
      if (!seen || *seen == generation_) {
        const std::uint64_t id = waiters_.push(std::move(waiter));
        hook_cancellation(slot, weak_from_this(), id);
        return;
      }
    }
    waiter->complete({});
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<WaiterQueue<WaitWaiter>::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = waiters_.remove(id);
    }
    // No entry means notify_all already took this waiter, so it completes normally rather than
    // being aborted.
    if (entry) entry->waiter->abort();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  WaiterQueue<WaitWaiter> waiters_;
};

}  // namespace detail

namespace {

asio::awaitable<void> wait_on(std::shared_ptr<detail::NotifierState> state,
                              std::optional<std::uint64_t> seen) {
  if (seen && *seen != state->generation()) co_return;
  // A named initiation: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto initiation = [&state, seen](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    state->start_wait(seen, detail::make_waiter<>(std::move(handler)), slot);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

Notifier::~Notifier() = default;

void Notifier::notify_all() { state_->notify_all(); }

std::uint64_t Notifier::generation() const { return state_->generation(); }

asio::awaitable<void> Notifier::wait() { return wait_on(state_, std::nullopt); }

asio::awaitable<void> Notifier::wait(std::uint64_t seen) { return wait_on(state_, seen); }

}  // namespace quor::runtime::sync
