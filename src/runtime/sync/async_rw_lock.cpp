/*
 * Implements the shared state behind AsyncRwLock: a mutex-guarded reader count, writer flag and
 * FIFO queue of waiters, plus the RwGrant handle whose destruction releases its hold. acquire_rw
 * first tries an immediate grant and otherwise suspends through asio::async_initiate, where
 * start_acquire either grants at once or queues the waiter with its cancellation hooked. Each
 * release and each cancellation admits queued requests from the front for as long as the lock
 * allows, and waiters are completed only after the mutex is dropped.
 */
#include "runtime/sync/async_rw_lock.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync::detail {

// Every grant holds a shared_ptr to this state and cancellation hooks a weak one, so it must be
// created by make_shared, as make_rw_lock_state does.
class RwLockState : public std::enable_shared_from_this<RwLockState> {
 public:
  using LockWaiter = Waiter<RwGrant>;

  std::optional<RwGrant> try_acquire(bool exclusive) {
    std::lock_guard lock(mutex_);
    // Queued requests go first, so a newcomer only takes the lock when nobody is waiting.
    if (!waiters_.empty() || !admits(exclusive)) return std::nullopt;
    take(exclusive);
    return RwGrant(shared_from_this(), exclusive);
  }

  void start_acquire(bool exclusive, std::unique_ptr<LockWaiter> waiter,
                     asio::cancellation_slot slot) {
    {
      std::lock_guard lock(mutex_);
      // Repeats try_acquire's test under the lock, since the state may have changed since
      // acquire_rw's first attempt.
      if (!waiters_.empty() || !admits(exclusive)) {
        const std::uint64_t id = waiters_.push(std::move(waiter), exclusive);
        hook_cancellation(slot, weak_from_this(), id);
        return;
      }
      take(exclusive);
    }
    // Completed after the mutex is released, so the handler never runs while it is held.
    waiter->complete({}, RwGrant(shared_from_this(), exclusive));
  }

  void release(bool exclusive) {
    std::vector<Queue::Entry> granted;
    {
      std::lock_guard lock(mutex_);
      if (exclusive) {
        writer_ = false;
      } else {
        --readers_;
      }
      granted = grant_queued_locked();
    }
    complete_grants(granted);
  }

  // A cancelled writer at the head may have been all that held back the readers behind it.
  void cancel_waiter(std::uint64_t id) {
    std::optional<Queue::Entry> cancelled;
    std::vector<Queue::Entry> granted;
    {
      std::lock_guard lock(mutex_);
      cancelled = waiters_.remove(id);
      if (!cancelled) return;
      granted = grant_queued_locked();
    }
    cancelled->waiter->abort();
    complete_grants(granted);
  }

 private:
  using Queue = WaiterQueue<LockWaiter, bool>;  // extra: exclusive

  // A writer needs no writer and no readers; a reader needs only no writer. Callers add the FIFO
  // rule by also checking the queue.
  bool admits(bool exclusive) const { return exclusive ? !writer_ && readers_ == 0 : !writer_; }

  void take(bool exclusive) {
    if (exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }

  // Admits queued requests from the front for as long as the lock allows.
  std::vector<Queue::Entry> grant_queued_locked() {
    std::vector<Queue::Entry> granted;
    // Stops at the first request that cannot be admitted, even if later ones could. E.g. after a
    // writer releases, queued readers A and B, then writer W, then reader C: only A and B are
    // admitted.
    while (!waiters_.empty() && admits(waiters_.front().extra)) {
      take(waiters_.front().extra);
      granted.push_back(waiters_.pop_front());
    }
    return granted;
  }

  void complete_grants(std::vector<Queue::Entry>& granted) {
    for (auto& entry : granted) {
      // Each grant carries its own shared_ptr, keeping the state alive until released.
      entry.waiter->complete({}, RwGrant(shared_from_this(), entry.extra));
    }
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Queue waiters_;
};

// Releases any hold this grant already has before taking over the other's; the moved-from
// shared_ptr is left null, so that grant's destructor releases nothing.
RwGrant& RwGrant::operator=(RwGrant&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

RwGrant::~RwGrant() { reset(); }

void RwGrant::reset() noexcept {
  // exchange empties the grant first, so a later reset or the destructor releases nothing a second
  // time.
  if (auto state = std::exchange(state_, nullptr)) state->release(exclusive_);
}

std::shared_ptr<RwLockState> make_rw_lock_state() { return std::make_shared<RwLockState>(); }

std::optional<RwGrant> try_acquire_rw(RwLockState& state, bool exclusive) {
  return state.try_acquire(exclusive);
}

asio::awaitable<RwGrant> acquire_rw(std::shared_ptr<RwLockState> state, bool exclusive) {
  // Fast path: returns without suspending.
  if (auto grant = state->try_acquire(exclusive)) co_return std::move(*grant);
  // A named initiation: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto initiation = [&state, exclusive](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    state->start_acquire(exclusive, make_waiter<RwGrant>(std::move(handler)), slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::error_code, RwGrant)>(initiation,
                                                                          asio::use_awaitable);
}

}  // namespace quor::runtime::sync::detail
