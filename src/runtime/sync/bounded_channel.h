#pragma once
// A bounded multi-producer queue between coroutines and an OS thread. Producers that find it full
// suspend (holding no thread) and are let in strictly in arrival order as the consumer makes room;
// the consumer is a plain thread that blocks in recv_blocking. close() is the owner's decision:
// producers still waiting are told the item was not sent, the consumer wakes, and whatever was
// already queued can still be received.
//
// send_in_order() takes the place in line at the call and lets the caller wait afterwards, so a
// producer can fix its items' order under a lock of its own and do the waiting outside it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "runtime/sync/waiter.h"

namespace quor::runtime::sync {

enum class TrySendResult { sent, full, closed };

namespace detail {

// The outcome of a send whose place in line was taken before anyone waits for it: kept until
// the waiter comes, or handed straight to the waiter already there.
class TicketCore {
 public:
  void settle(bool sent) {
    std::unique_ptr<Waiter<bool>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        result_ = sent;
        return;
      }
      waiting = std::move(waiter_);
    }
    waiting->complete({}, sent);
  }

  void start_wait(std::unique_ptr<Waiter<bool>> waiter) {
    std::optional<bool> result;
    {
      std::lock_guard lock(mutex_);
      if (!result_) {
        waiter_ = std::move(waiter);
        return;
      }
      result = result_;
    }
    waiter->complete({}, *result);
  }

 private:
  std::mutex mutex_;
  std::optional<bool> result_;
  std::unique_ptr<Waiter<bool>> waiter_;
};

// Stands in the channel's line of waiting producers for a ticket. Being let in (true), refused
// at close or dropped with the channel (false) settles the ticket.
class TicketWaiter final : public Waiter<bool> {
 public:
  explicit TicketWaiter(std::shared_ptr<TicketCore> core) : core_(std::move(core)) {}
  void complete(std::error_code ec, bool sent) override { core_->settle(!ec && sent); }

 private:
  std::shared_ptr<TicketCore> core_;
};

}  // namespace detail

// What send_in_order() gives back: the item is queued, refused, or has its place in line.
class SendTicket {
 public:
  explicit SendTicket(bool sent) : sent_(sent) {}
  explicit SendTicket(std::shared_ptr<detail::TicketCore> core) : core_(std::move(core)) {}

  // True when the item was queued at once.
  bool sent() const noexcept { return core_ == nullptr && sent_; }

  // True while the item waits in line for room (until wait() says how that ended).
  bool waiting() const noexcept { return core_ != nullptr; }

  // True once the item is queued; false when the channel closed first. The wait does not react
  // to cancellation: the item keeps its place in line either way.
  asio::awaitable<bool> wait() const { return wait_on(core_, sent_); }

 private:
  // Takes the core by value: the awaitable starts lazily and may outlive the ticket.
  static asio::awaitable<bool> wait_on(std::shared_ptr<detail::TicketCore> core, bool sent) {
    if (!core) co_return sent;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::error_code, bool)>(
        [&core](auto handler) { core->start_wait(detail::make_waiter<bool>(std::move(handler))); },
        asio::use_awaitable);
  }

  bool sent_ = false;
  std::shared_ptr<detail::TicketCore> core_;
};

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using SendWaiter = Waiter<bool>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  TrySendResult try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return TrySendResult::closed;
      // Waiting producers imply a full queue, so this never overtakes them.
      if (items_.size() >= capacity_) return TrySendResult::full;
      items_.push_back(std::move(item));
    }
    readable_.notify_one();
    return TrySendResult::sent;
  }

  SendTicket send_in_order(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendTicket(false);
      if (items_.size() >= capacity_) {
        auto core = std::make_shared<TicketCore>();
        waiters_.push(std::make_unique<TicketWaiter>(core), std::move(item));
        return SendTicket(std::move(core));
      }
      items_.push_back(std::move(item));
    }
    readable_.notify_one();
    return SendTicket(true);
  }

  void start_send(T item, std::unique_ptr<SendWaiter> waiter, asio::cancellation_slot slot) {
    bool sent = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          sent = true;
        } else {
          const std::uint64_t id = waiters_.push(std::move(waiter), std::move(item));
          hook_cancellation(slot, this->weak_from_this(), id);
          return;
        }
      }
    }
    if (sent) readable_.notify_one();
    waiter->complete({}, sent);
  }

  std::optional<T> recv_blocking() {
    std::unique_lock lock(mutex_);
    readable_.wait(lock, [this] { return !items_.empty() || closed_; });
    return take_locked(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take_locked(lock);
  }

  void close() {
    std::vector<typename Queue::Entry> refused;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      refused = waiters_.take_all();
    }
    readable_.notify_all();
    for (auto& entry : refused) entry.waiter->complete({}, false);
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<typename Queue::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = waiters_.remove(id);
    }
    if (entry) entry->waiter->abort();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Queue = WaiterQueue<SendWaiter, T>;

  // Takes the front item and lets the longest-waiting producer into the freed place.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (waiters_.empty()) return item;
    auto admitted = waiters_.pop_front();
    items_.push_back(std::move(admitted.extra));
    lock.unlock();
    admitted.waiter->complete({}, true);
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
  Queue waiters_;
};

}  // namespace detail

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity)
      : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Closes the channel. A consumer must not still be inside recv_blocking on another thread.
  ~BoundedChannel() { state_->close(); }

  // Queues `item` without waiting. `item` is moved from only when the result is `sent`, so the
  // caller can still hand it to send() after `full`.
  TrySendResult try_send(T& item) { return state_->try_send(item); }

  // Queues `item`, suspending while the channel is full. True once queued; false when the
  // channel is or becomes closed first (the item is then dropped).
  asio::awaitable<bool> send(T item) { return send_to(state_, std::move(item)); }

  // Queues `item` when there is room, otherwise puts it at the end of the line of waiting
  // producers; never suspends. Items therefore arrive in the order of these calls (relative to
  // each other and to other sends), however late their callers wait on the ticket.
  SendTicket send_in_order(T item) { return state_->send_in_order(std::move(item)); }

  // Blocks the calling thread until an item arrives; nothing once the channel is closed and
  // empty. For a consumer thread only, never for a coroutine.
  std::optional<T> recv_blocking() { return state_->recv_blocking(); }

  std::optional<T> try_recv() { return state_->try_recv(); }

  // Idempotent.
  void close() { state_->close(); }

  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }
  std::size_t capacity() const noexcept { return state_->capacity(); }

 private:
  using State = detail::ChannelState<T>;

  // Takes the state by value: the awaitable starts lazily.
  static asio::awaitable<bool> send_to(std::shared_ptr<State> state, T item) {
    switch (state->try_send(item)) {
      case TrySendResult::sent:
        co_return true;
      case TrySendResult::closed:
        co_return false;
      case TrySendResult::full:
        break;
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::error_code, bool)>(
        [&state, &item](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          state->start_send(std::move(item), detail::make_waiter<bool>(std::move(handler)), slot);
        },
        asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quor::runtime::sync
