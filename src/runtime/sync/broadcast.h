#pragma once
// A bounded multi-receiver channel. The ring of `capacity` slots is allocated when the channel is
// built; every receiver has its own cursor into it. A send never waits: when the ring is full it
// overwrites the oldest item, and a receiver that had not read that item learns how many it
// missed (`Lagged`) and continues from the oldest item still retained. A send made while nobody is
// subscribed is dropped and reported as reaching 0 receivers, and once the last receiver leaves
// the ring lets go of the items it held.
//
// Items are stored once, behind a shared pointer; a receiver copies its item outside the channel's
// lock, so a slow copy never holds up senders.

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync {

// The receiver fell behind: `count` items were overwritten before it read them.
struct Lagged {
  std::uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};

// The channel was closed and this receiver has read everything that was retained.
struct Closed {
  bool operator==(const Closed&) const = default;
};

// Note for `||`: asio's awaitable operators flatten a variant operand, so
// `co_await (rx.recv() || token.wait())` yields std::variant<T, Lagged, Closed, std::monostate>,
// the monostate meaning the other side won.
template <typename T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

struct BroadcastCursor {
  std::uint64_t next = 0;       // sequence number of the next item to read
  std::uint64_t waiter_id = 0;  // non-zero while a recv is suspended
};

template <typename T>
using BroadcastOutcome = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

template <typename T>
class BroadcastState : public std::enable_shared_from_this<BroadcastState<T>> {
 public:
  using Outcome = BroadcastOutcome<T>;
  using RecvWaiter = Waiter<Outcome>;

  explicit BroadcastState(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t send(T value) {
    // Nobody to deliver to: skip the allocation and the lock.
    if (receiver_count_.load(std::memory_order_acquire) == 0) return 0;
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> evicted;  // released after the lock
    std::vector<typename Queue::Entry> woken;
    std::size_t reached = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || receivers_ == 0) return 0;
      evicted = std::exchange(ring_[tail_ % ring_.size()], item);
      ++tail_;
      reached = receivers_;
      // A suspended receiver had read everything, so the new item is exactly its next one.
      woken = waiters_.take_all();
      for (auto& entry : woken) {
        entry.extra->next = tail_;
        entry.extra->waiter_id = 0;
      }
    }
    for (auto& entry : woken) entry.waiter->complete({}, Outcome(item));
    return reached;
  }

  void close() {
    std::vector<typename Queue::Entry> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      woken = waiters_.take_all();
      for (auto& entry : woken) entry.extra->waiter_id = 0;
    }
    for (auto& entry : woken) entry.waiter->complete({}, Outcome(Closed{}));
  }

  std::unique_ptr<BroadcastCursor> subscribe() {
    auto cursor = std::make_unique<BroadcastCursor>();
    std::lock_guard lock(mutex_);
    cursor->next = tail_;
    ++receivers_;
    receiver_count_.store(receivers_, std::memory_order_release);
    return cursor;
  }

  void unsubscribe(BroadcastCursor& cursor) {
    std::optional<typename Queue::Entry> pending;
    std::vector<std::shared_ptr<const T>> unreachable;  // released after the lock
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      receiver_count_.store(receivers_, std::memory_order_release);
      if (cursor.waiter_id != 0) pending = waiters_.remove(cursor.waiter_id);
      // A later subscriber starts at the tail, so nobody can read what the ring still holds:
      // let it go now rather than when later sends overwrite it, which may be never.
      if (receivers_ == 0) {
        const std::uint64_t held = std::min<std::uint64_t>(tail_ - held_from_, ring_.size());
        unreachable.reserve(held);
        for (std::uint64_t at = tail_ - held; at < tail_; ++at) {
          unreachable.push_back(std::move(ring_[at % ring_.size()]));
        }
        held_from_ = tail_;
      }
    }
    if (pending) pending->waiter->abort();
  }

  std::optional<Outcome> try_recv(BroadcastCursor& cursor) {
    std::lock_guard lock(mutex_);
    return poll_locked(cursor);
  }

  void start_recv(BroadcastCursor& cursor, std::unique_ptr<RecvWaiter> waiter,
                  asio::cancellation_slot slot) {
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(mutex_);
      ready = poll_locked(cursor);
      if (!ready) {
        cursor.waiter_id = waiters_.push(std::move(waiter), &cursor);
        hook_cancellation(slot, this->weak_from_this(), cursor.waiter_id);
        return;
      }
    }
    waiter->complete({}, std::move(*ready));
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<typename Queue::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = waiters_.remove(id);
      if (entry) entry->extra->waiter_id = 0;
    }
    if (entry) entry->waiter->abort();
  }

  std::size_t receiver_count() const noexcept {
    return receiver_count_.load(std::memory_order_acquire);
  }

  std::size_t capacity() const noexcept { return ring_.size(); }

 private:
  using Queue = WaiterQueue<RecvWaiter, BroadcastCursor*>;

  std::optional<Outcome> poll_locked(BroadcastCursor& cursor) {
    if (cursor.next < tail_) {
      const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
      if (cursor.next < oldest) {
        const std::uint64_t missed = oldest - cursor.next;
        cursor.next = oldest;
        return Outcome(Lagged{missed});
      }
      return Outcome(ring_[cursor.next++ % ring_.size()]);
    }
    if (closed_) return Outcome(Closed{});
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<const T>> ring_;
  std::uint64_t tail_ = 0;       // sequence number of the next item sent
  std::uint64_t held_from_ = 0;  // the ring holds no item sent before this sequence number
  std::size_t receivers_ = 0;
  std::atomic<std::size_t> receiver_count_{0};
  bool closed_ = false;
  Queue waiters_;
};

}  // namespace detail

template <typename T>
class Broadcast {
  using State = detail::BroadcastState<T>;
  using Outcome = detail::BroadcastOutcome<T>;

 public:
  // One subscription. Used by one task at a time; destroying it unsubscribes at once (a recv
  // still suspended on it ends with operation_aborted).
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      Receiver(std::move(other)).swap(*this);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) state_->unsubscribe(*cursor_);
    }

    // The next item, or Lagged / Closed. Suspends while there is nothing new.
    asio::awaitable<BroadcastResult<T>> recv() { return recv_from(state_, cursor_.get()); }

    // Like recv, but nothing when no new item is available yet.
    std::optional<BroadcastResult<T>> try_recv() {
      if (auto ready = state_->try_recv(*cursor_)) return to_result(std::move(*ready));
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state)
        : state_(std::move(state)), cursor_(state_->subscribe()) {}

    void swap(Receiver& other) noexcept {
      std::swap(state_, other.state_);
      std::swap(cursor_, other.cursor_);
    }

    // Takes the state by value: the awaitable starts lazily, possibly after this Receiver moved.
    static asio::awaitable<BroadcastResult<T>> recv_from(std::shared_ptr<State> state,
                                                         detail::BroadcastCursor* cursor) {
      if (auto ready = state->try_recv(*cursor)) co_return to_result(std::move(*ready));
      Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                      void(std::error_code, Outcome)>(
          [&state, cursor](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->start_recv(*cursor, detail::make_waiter<Outcome>(std::move(handler)), slot);
          },
          asio::use_awaitable);
      co_return to_result(std::move(outcome));
    }

    static BroadcastResult<T> to_result(Outcome outcome) {
      if (auto* item = std::get_if<std::shared_ptr<const T>>(&outcome)) {
        return BroadcastResult<T>(std::in_place_index<0>, **item);
      }
      if (auto* lagged = std::get_if<Lagged>(&outcome)) return *lagged;
      return Closed{};
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<detail::BroadcastCursor> cursor_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Receivers still subscribed read what is retained, then see Closed.
  ~Broadcast() { state_->close(); }

  // Never waits. Returns how many receivers the item was made visible to; 0 means it was dropped
  // (no receiver, or the channel is closed).
  std::size_t send(T value) { return state_->send(std::move(value)); }

  // A receiver that sees only items sent from now on.
  Receiver subscribe() { return Receiver(state_); }

  std::size_t receiver_count() const noexcept { return state_->receiver_count(); }
  std::size_t capacity() const noexcept { return state_->capacity(); }

  // Idempotent.
  void close() { state_->close(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quor::runtime::sync
