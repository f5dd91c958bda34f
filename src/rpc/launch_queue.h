#pragma once
// Calls whose operations are due to start on the runtime pool. Calls are read on gRPC's
// threads and their operations run on the pool, and waking a sleeping worker for each call
// costs more than a small operation does. So one post carries the calls queued until a worker
// takes them, and a burst of calls wakes one worker rather than one each. Yet no call waits
// behind another's computation while a worker is idle: before a worker runs a call, the calls
// behind it are handed on with a post, which an idle worker takes at once and a busy pool leaves
// to the first worker free. A worker starts at most a bounded number of calls per turn.

#include <asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace quor::runtime::rpc {

class LaunchQueue final : public std::enable_shared_from_this<LaunchQueue> {
 public:
  // Calls one worker starts in a turn before the pool's other work gets its go.
  static constexpr std::size_t kBatch = 16;

  // What is queued: a call, whose operation starts when the pool takes it.
  class Item {
   public:
    virtual void launch_now() = 0;

   protected:
    ~Item() = default;
  };

  static std::shared_ptr<LaunchQueue> create(asio::io_context::executor_type pool) {
    return std::shared_ptr<LaunchQueue>(new LaunchQueue(pool));
  }

  // Runs `item->launch_now()` on the pool soon. Safe from any thread.
  void push(std::shared_ptr<Item> item);

 private:
  explicit LaunchQueue(asio::io_context::executor_type pool) : pool_(pool) {}
  void post_locked(std::unique_lock<std::mutex>& lock);
  void drain();

  asio::io_context::executor_type pool_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Item>> queued_;
  bool posted_ = false;
};

}  // namespace quor::runtime::rpc
