/*
 * Tests LaunchQueue, which accepts shared items from any thread and calls each item's launch_now
 * on the executor it was created with. The tests check that concurrent pushes launch every item
 * exactly once, that a burst of twice kBatch items is split so that two threads run launches at
 * the same time, and that items queued behind a long launch start on an idle thread rather than
 * waiting for it. Items signal each other through a Shared struct under one mutex and condition
 * variable. Two-second waits turn a hang into a failure.
 */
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

#include "sync/pool.h"

namespace quor::runtime::rpc {
namespace {

// Counts its own launches and also a total shared by all items, so the test can wait on the total
// and then check each item on its own.
class CountedLaunch final : public LaunchQueue::Item {
 public:
  explicit CountedLaunch(std::atomic<int>& total) : total_(total) {}
  void launch_now() override {
    launches.fetch_add(1);
    total_.fetch_add(1);
  }
  std::atomic<int> launches{0};

 private:
  std::atomic<int>& total_;
};

TEST(LaunchQueue, EveryItemPushedFromManyThreadsLaunchesOnce) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 5000;
  std::atomic<int> total{0};
  std::vector<std::shared_ptr<CountedLaunch>> items;
  for (int i = 0; i < kPushers * kPerPusher; ++i) {
    items.push_back(std::make_shared<CountedLaunch>(total));
  }
  // Three pool threads drain the queue while four threads push, so pushes and launches overlap.
  sync::testing::Pool pool(3);
  auto queue = LaunchQueue::create(pool.context().get_executor());
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) queue->push(items[p * kPerPusher + i]);
    });
  }
  for (auto& pusher : pushers) pusher.join();
  // Polls until all 20000 launches have happened or the hang guard expires; the per-item check
  // that follows reports any item missed or repeated.
  const auto deadline = std::chrono::steady_clock::now() + sync::testing::kHangGuard;
  while (total.load() < kPushers * kPerPusher && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checking each item catches a duplicate launch paired with a missed one, which the total alone
  // would hide.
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
    // The first launch that finds another already running sets overlapped, which releases it and
    // every waiter.
    if (++shared_.running > 1) shared_.overlapped = true;
    shared_.changed.notify_all();
    // wait_for returns false only if the predicate still fails after two seconds; setting gave_up
    // then releases the other waiters at once, so the test ends quickly.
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
  // Everything is pushed before either thread runs the context, so the queue holds 2 * kBatch
  // items at once; launching them one after another on a single thread would never overlap.
  for (std::size_t i = 0; i < 2 * LaunchQueue::kBatch; ++i) {
    queue->push(std::make_shared<OverlappingLaunch>(shared));
  }
  // This thread and the main thread are the two workers; each run returns once the context has no
  // work left.
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_TRUE(shared.overlapped);
  EXPECT_FALSE(shared.gave_up);
}

// The first launch computes until the launches queued behind it have run, or gives up. They are
// all queued before the pool runs, so a worker that kept them behind its computation would make
// it give up; an idle worker must start them meanwhile.
class ComputingLaunch final : public LaunchQueue::Item {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int quick_done = 0;
    bool gave_up = false;
  };
  // quick is the number of quick launches this launch waits for.
  ComputingLaunch(Shared& shared, int quick) : shared_(shared), quick_(quick) {}
  void launch_now() override {
    std::unique_lock lock(shared_.mutex);
    // gave_up records whether the wait timed out before quick_done reached quick.
    shared_.gave_up = !shared_.changed.wait_for(lock, std::chrono::seconds(2),
                                                [this] { return shared_.quick_done == quick_; });
  }

 private:
  Shared& shared_;
  int quick_;
};

class QuickLaunch final : public LaunchQueue::Item {
 public:
  explicit QuickLaunch(ComputingLaunch::Shared& shared) : shared_(shared) {}
  void launch_now() override {
    std::lock_guard lock(shared_.mutex);
    ++shared_.quick_done;
    shared_.changed.notify_all();
  }

 private:
  ComputingLaunch::Shared& shared_;
};

TEST(LaunchQueue, LaunchesQueuedBehindAComputationStartOnAnIdleWorker) {
  constexpr int kQuick = 5;
  ComputingLaunch::Shared shared;
  asio::io_context io;
  auto queue = LaunchQueue::create(io.get_executor());
  // The computing item is pushed first, ahead of the quick ones; they can only finish while it
  // waits if the other thread launches them.
  queue->push(std::make_shared<ComputingLaunch>(shared, kQuick));
  for (int i = 0; i < kQuick; ++i) queue->push(std::make_shared<QuickLaunch>(shared));
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_FALSE(shared.gave_up);
  // Both workers have been joined, so shared is read here without the lock.
  EXPECT_EQ(shared.quick_done, kQuick);
}

}  // namespace
}  // namespace quor::runtime::rpc
