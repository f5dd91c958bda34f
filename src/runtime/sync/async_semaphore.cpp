/*
 * Implements AsyncSemaphore on a shared state holding the free permit count and a FIFO queue of
 * waiters, both under one mutex. acquire tries a fast path and otherwise suspends via
 * asio::async_initiate, where start_acquire either takes a permit or queues the waiter with its
 * cancellation hooked. A Permit holds a shared_ptr to the state and returns its permit from reset
 * or its destructor, which drives release handing permits on to queued waiters.
 */
#include "runtime/sync/async_semaphore.h"

#include <mutex>
#include <utility>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync {
namespace detail {

// Because permits hold shared ownership, permits still out keep this state alive after the
// AsyncSemaphore itself is destroyed.
class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  using Permit = AsyncSemaphore::Permit;
  using AcquireWaiter = Waiter<Permit>;

  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    // Also refuses while anyone is queued, even if a permit is free, so a caller never overtakes
    // the queue.
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  void start_acquire(std::unique_ptr<AcquireWaiter> waiter, asio::cancellation_slot slot) {
    {
      std::lock_guard lock(mutex_);
      // Rechecked under the lock, since the state may have changed since acquire_from's fast-path
      // attempt.
      if (available_ == 0 || !waiters_.empty()) {
        const std::uint64_t id = waiters_.push(std::move(waiter));
        hook_cancellation(slot, weak_from_this(), id);
        return;
      }
      --available_;
    }
    // Completed after the mutex is released, so the handler never runs while it is held.
    waiter->complete({}, Permit(shared_from_this()));
  }

  // A returned permit passes to the oldest waiter, if any; it never becomes available in
  // between, so nobody can slip in ahead of the queue.
  void release() {
    std::unique_ptr<AcquireWaiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      // The waiter leaves the queue under the lock, so a concurrent cancel_waiter for its id finds
      // nothing to remove.
      next = waiters_.pop_front().waiter;
    }
    next->complete({}, Permit(shared_from_this()));
  }

  // Waiters exist only while no permit is available, so removing one frees nothing for the
  // others; they keep their places.
  void cancel_waiter(std::uint64_t id) {
    std::optional<WaiterQueue<AcquireWaiter>::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = waiters_.remove(id);
    }
    // An id already granted or removed yields no entry, and nothing happens; abort runs outside
    // the mutex.
    if (entry) entry->waiter->abort();
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t available_;
  WaiterQueue<AcquireWaiter> waiters_;
};

}  // namespace detail

namespace {

asio::awaitable<AsyncSemaphore::Permit> acquire_from(
    std::shared_ptr<detail::SemaphoreState> state) {
  // Fast path: returns without suspending.
  if (auto permit = state->try_acquire()) co_return std::move(*permit);
  // A named initiation: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto initiation = [&state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    state->start_acquire(detail::make_waiter<AsyncSemaphore::Permit>(std::move(handler)), slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::error_code, AsyncSemaphore::Permit)>(
      initiation, asio::use_awaitable);
}

}  // namespace

// Returns any permit this one holds before taking over the other's; the moved-from shared_ptr is
// left null, so its destructor returns nothing.
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { reset(); }

void AsyncSemaphore::Permit::reset() noexcept {
  // exchange empties the permit first, so a later reset or the destructor cannot return it twice.
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

// acquire_from gets its own copy of the shared_ptr, so a pending acquisition owns the state for as
// long as it runs.
asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire_from(state_); }

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  return state_->try_acquire();
}

std::size_t AsyncSemaphore::available() const { return state_->available(); }

}  // namespace quor::runtime::sync
