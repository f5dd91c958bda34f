#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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
    return SendResult::sent;
  }

  struct Received {
    std::optional<T> item;  // empty: timed out or ended
    bool ended = false;     // closed and drained
  };

  Received receive(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    Received out;
    if (!items_.empty()) {
      out.item = std::move(items_.front());
      items_.pop_front();
      changed_.notify_all();
    } else {
      out.ended = closed_;
    }
    return out;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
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
