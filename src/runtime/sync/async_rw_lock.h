#pragma once
// A value behind an asynchronous read-write lock: many readers or one writer, awaited without
// blocking a thread. Requests are served in arrival order (readers that arrive together share),
// so a stream of readers cannot starve a writer. A waiter that is cancelled leaves the queue,
// and the requests behind it move up.
//
// A guard is held for a short, synchronous piece of work: copy out, update, swap in. Never
// co_await while holding one; that would stall every other task that needs the value.

#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace quor::runtime::sync {

namespace detail {

class RwLockState;

// One granted hold of the lock, shared or exclusive; gives it back when destroyed.
class RwGrant {
 public:
  RwGrant() = default;
  RwGrant(RwGrant&& other) noexcept = default;
  RwGrant& operator=(RwGrant&& other) noexcept;
  RwGrant(const RwGrant&) = delete;
  RwGrant& operator=(const RwGrant&) = delete;
  ~RwGrant();

  void reset() noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class RwLockState;
  RwGrant(std::shared_ptr<RwLockState> state, bool exclusive)
      : state_(std::move(state)), exclusive_(exclusive) {}

  std::shared_ptr<RwLockState> state_;
  bool exclusive_ = false;
};

std::shared_ptr<RwLockState> make_rw_lock_state();
asio::awaitable<RwGrant> acquire_rw(std::shared_ptr<RwLockState> state, bool exclusive);
std::optional<RwGrant> try_acquire_rw(RwLockState& state, bool exclusive);

}  // namespace detail

template <typename T>
class AsyncRwLock {
 public:
  class SharedGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    SharedGuard(detail::RwGrant grant, const T* value) : grant_(std::move(grant)), value_(value) {}

    detail::RwGrant grant_;
    const T* value_;
  };

  class UniqueGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    UniqueGuard(detail::RwGrant grant, T* value) : grant_(std::move(grant)), value_(value) {}

    detail::RwGrant grant_;
    T* value_;
  };

  AsyncRwLock() : AsyncRwLock(T{}) {}
  explicit AsyncRwLock(T value) : state_(detail::make_rw_lock_state()), value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // The lock must outlive the guards and pending acquisitions it hands out.
  asio::awaitable<SharedGuard> lock_shared() { return shared_from(state_, &value_); }
  asio::awaitable<UniqueGuard> lock() { return unique_from(state_, &value_); }

  std::optional<SharedGuard> try_lock_shared() {
    auto grant = detail::try_acquire_rw(*state_, false);
    if (!grant) return std::nullopt;
    return SharedGuard(std::move(*grant), &value_);
  }

  std::optional<UniqueGuard> try_lock() {
    auto grant = detail::try_acquire_rw(*state_, true);
    if (!grant) return std::nullopt;
    return UniqueGuard(std::move(*grant), &value_);
  }

 private:
  static asio::awaitable<SharedGuard> shared_from(std::shared_ptr<detail::RwLockState> state,
                                                  const T* value) {
    co_return SharedGuard(co_await detail::acquire_rw(std::move(state), false), value);
  }

  static asio::awaitable<UniqueGuard> unique_from(std::shared_ptr<detail::RwLockState> state,
                                                  T* value) {
    co_return UniqueGuard(co_await detail::acquire_rw(std::move(state), true), value);
  }

  std::shared_ptr<detail::RwLockState> state_;
  T value_;
};

}  // namespace quor::runtime::sync
