#pragma once
// A bounded multi-receiver channel. The ring of `capacity` slots is allocated when the channel is
// built; every receiver has its own cursor into it. A send never waits: when the ring is full it
// overwrites the oldest item, and a receiver that had not read that item learns how many it
// missed (`Lagged`) and continues from the oldest item still retained. A send made while nobody is
// subscribed is dropped and reported as reaching 0 receivers.
//
// The ring holds an item only while a receiver that was subscribed when it was sent has yet to
// take it: each slot counts those receivers, and the item is let go when the count reaches 0 (the
// last of them took it, lagged past it or left). A receiver already waiting when the item is sent
// takes it at once, so a channel whose receivers keep up holds nothing between sends.
//
// Items are stored once, behind a shared pointer; a receiver copies its item outside the channel's
// lock, so a slow copy never holds up senders, and what the ring lets go is freed after the lock.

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
      // A suspended receiver had read everything, so the new item is exactly its next one: it
      // takes it now and the slot need not hold it for it.
      woken = waiters_.take_all();
      for (auto& entry : woken) {
        entry.extra->next = tail_ + 1;
        entry.extra->waiter_id = 0;
      }
      Slot& slot = ring_[tail_ % ring_.size()];
      evicted = std::move(slot.item);
      slot.pending = receivers_ - woken.size();
      if (slot.pending > 0) slot.item = item;
      ++tail_;
      reached = receivers_;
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
    std::vector<std::shared_ptr<const T>> released;  // freed after the lock
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      receiver_count_.store(receivers_, std::memory_order_release);
      if (cursor.waiter_id != 0) pending = waiters_.remove(cursor.waiter_id);
      // The items this receiver had yet to take no longer wait for it.
      for (std::uint64_t at = std::max(cursor.next, oldest_locked()); at < tail_; ++at) {
        Slot& slot = ring_[at % ring_.size()];
        if (--slot.pending == 0) released.push_back(std::move(slot.item));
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

  struct Slot {
    std::shared_ptr<const T> item;
    // Receivers whose cursor is at or below this slot's sequence: they have yet to take it.
    std::size_t pending = 0;
  };

  // The sequence number of the oldest item the ring still covers.
  std::uint64_t oldest_locked() const noexcept {
    return tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  }

  // One receiver fewer has yet to take the slot's item; the last one gets the ring's reference,
  // so the item is let go as soon as that receiver is done with it.
  static std::shared_ptr<const T> take_locked(Slot& slot) {
    if (--slot.pending == 0) return std::move(slot.item);
    return slot.item;
  }

  std::optional<Outcome> poll_locked(BroadcastCursor& cursor) {
    if (cursor.next < tail_) {
      const std::uint64_t oldest = oldest_locked();
      if (cursor.next < oldest) {
        // What it missed was overwritten, so no slot counts this receiver for it any more.
        const std::uint64_t missed = oldest - cursor.next;
        cursor.next = oldest;
        return Outcome(Lagged{missed});
      }
      return Outcome(take_locked(ring_[cursor.next++ % ring_.size()]));
    }
    if (closed_) return Outcome(Closed{});
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next item sent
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
