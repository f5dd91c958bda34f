#include "rpc/launch_queue.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::runtime::rpc {
namespace {

class CountedLaunch final : public LaunchQueue::Item {
 public:
  void launch_now() override { launches.fetch_add(1); }
  std::atomic<int> launches{0};
};

// Runs an io_context on `threads` workers until the test ends.
class LaunchPool {
 public:
  explicit LaunchPool(unsigned threads) : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~LaunchPool() {
    guard_.reset();
    for (auto& worker : workers_) worker.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

TEST(LaunchQueue, EveryItemPushedFromManyThreadsLaunchesOnce) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 5000;
  std::vector<std::shared_ptr<CountedLaunch>> items;
  for (int i = 0; i < kPushers * kPerPusher; ++i)
    items.push_back(std::make_shared<CountedLaunch>());
  {
    LaunchPool pool(3);
    auto queue = LaunchQueue::create(pool.io().get_executor());
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        for (int i = 0; i < kPerPusher; ++i) queue->push(items[p * kPerPusher + i]);
      });
    }
    for (auto& pusher : pushers) pusher.join();
  }  // the pool runs every queued drain before it stops
  for (const auto& item : items) ASSERT_EQ(item->launches.load(), 1);
}

// Each launch waits until another one runs beside it: only a burst spread over several workers
// gets through without the timeout.
class OverlappingLaunch final : public LaunchQueue::Item {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool overlapped = false;
    bool gave_up = false;  // a launch waited in vain; the rest need not
  };
  explicit OverlappingLaunch(Shared& shared) : shared_(shared) {}
  void launch_now() override {
    std::unique_lock lock(shared_.mutex);
    if (++shared_.running > 1) shared_.overlapped = true;
    shared_.changed.notify_all();
    if (!shared_.changed.wait_for(lock, std::chrono::seconds(2),
                                  [this] { return shared_.overlapped || shared_.gave_up; })) {
      shared_.gave_up = true;
    }
    --shared_.running;
  }

 private:
  Shared& shared_;
};

TEST(LaunchQueue, ABurstLargerThanABatchIsSpreadOverWorkers) {
  OverlappingLaunch::Shared shared;
  asio::io_context io;
  auto queue = LaunchQueue::create(io.get_executor());
  for (std::size_t i = 0; i < 2 * LaunchQueue::kBatch; ++i) {
    queue->push(std::make_shared<OverlappingLaunch>(shared));
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_TRUE(shared.overlapped);
  EXPECT_FALSE(shared.gave_up);
}

}  // namespace
}  // namespace quor::runtime::rpc
