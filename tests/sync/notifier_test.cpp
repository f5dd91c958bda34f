#include "runtime/sync/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using testing::Pool;

asio::awaitable<void> wait_next(Notifier& notifier) { co_await notifier.wait(); }

TEST(Notifier, WakesEveryCurrentWaiterAndRemembersNothing) {
  Pool pool;
  Notifier notifier;
  notifier.notify_all();  // nobody waiting: forgotten

  auto strand = pool.make_strand();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(pool.spawn(strand, wait_next(notifier)));
  pool.settle(strand);
  for (auto& waiter : waiters) EXPECT_FALSE(testing::is_done(waiter));

  notifier.notify_all();
  for (auto& waiter : waiters) testing::await_result(waiter);
  EXPECT_EQ(notifier.generation(), 2u);
}

asio::awaitable<void> wait_after_notify(Notifier& notifier) {
  const auto seen = notifier.generation();
  notifier.notify_all();
  co_await notifier.wait(seen);  // the notify already happened: no wait
}

TEST(Notifier, WaitOnAnOldGenerationCompletesAtOnce) {
  Pool pool;
  Notifier notifier;
  pool.run(wait_after_notify(notifier));
}

// The documented pattern: read the generation, check, then wait on that generation. A producer
// thread updates and notifies as fast as it can; the consumer must see every value without
// ever sleeping through the last notify.
asio::awaitable<void> follow(Notifier& notifier, const std::atomic<int>& value, int last) {
  for (int target = 1; target <= last; ++target) {
    for (;;) {
      const auto seen = notifier.generation();
      if (value.load() >= target) break;
      co_await notifier.wait(seen);
    }
  }
}

TEST(Notifier, GenerationPatternMissesNoWakeUp) {
  Pool pool;
  for (int round = 0; round < 20; ++round) {
    Notifier notifier;
    std::atomic<int> value{0};
    constexpr int kLast = 300;
    auto consumer = pool.spawn(follow(notifier, value, kLast));
    std::thread producer([&] {
      for (int i = 1; i <= kLast; ++i) {
        value.store(i);
        notifier.notify_all();
      }
    });
    producer.join();
    testing::await_result(consumer);
  }
}

}  // namespace
}  // namespace quor::runtime::sync
