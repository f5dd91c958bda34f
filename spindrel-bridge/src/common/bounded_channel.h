#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quor::bridge {

// A bounded queue between one producing side and one consuming side, closed by the producer.
// Nothing is reserved up front, so a large capacity given by a host costs nothing until used.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class SendResult { sent, closed, timed_out };

  SendResult send(T item, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    bool ready =
        changed_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return SendResult::closed;
    if (!ready) return SendResult::timed_out;
    items_.push_back(std::move(item));
    changed_.notify_all();
    auto waiter = std::exchange(item_waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter();
    return SendResult::sent;
  }

  // Sends without waiting, for producers that must not block (callback reactors). When the
  // channel is full the item stays with the caller and `on_space` runs once, outside the lock,
  // after a receive frees a slot or the channel closes.
  enum class OfferResult { sent, closed, full };
  OfferResult offer(T& item, std::function<void()> on_space) {
    std::unique_lock lock(mutex_);
    if (closed_) return OfferResult::closed;
    if (items_.size() >= capacity_) {
      space_waiter_ = std::move(on_space);
      return OfferResult::full;
    }
    items_.push_back(std::move(item));
    changed_.notify_all();
    auto waiter = std::exchange(item_waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter();
    return OfferResult::sent;
  }

  // Receives without waiting, for consumers that must not block. An empty open channel keeps
  // `on_item` and runs it once, outside the lock, after the next send or the close.
  enum class PollResult { item, ended, empty };
  PollResult poll(std::optional<T>& out, std::function<void()> on_item) {
    std::unique_lock lock(mutex_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      changed_.notify_all();
      auto waiter = std::exchange(space_waiter_, nullptr);
      lock.unlock();
      if (waiter) waiter();
      return PollResult::item;
    }
    if (closed_) return PollResult::ended;
    item_waiter_ = std::move(on_item);
    return PollResult::empty;
  }

  struct Received {
    std::optional<T> item;  // empty: timed out or ended
    bool ended = false;     // closed and drained
  };

  Received receive(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    Received out;
    std::function<void()> waiter;
    if (!items_.empty()) {
      out.item = std::move(items_.front());
      items_.pop_front();
      changed_.notify_all();
      waiter = std::exchange(space_waiter_, nullptr);
    } else {
      out.ended = closed_;
    }
    lock.unlock();
    if (waiter) waiter();
    return out;
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    auto space = std::exchange(space_waiter_, nullptr);
    auto item = std::exchange(item_waiter_, nullptr);
    lock.unlock();
    if (space) space();
    if (item) item();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> space_waiter_;
  std::function<void()> item_waiter_;
};

// The sending end of a channel: the channel closes when the last copy of the end is dropped.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> channel)
      : channel_(std::move(channel)) {}
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { channel_->close(); }

  BoundedChannel<T>& channel() { return *channel_; }

 private:
  std::shared_ptr<BoundedChannel<T>> channel_;
};

}  // namespace quor::bridge
