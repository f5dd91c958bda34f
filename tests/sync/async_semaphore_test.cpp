/*
 * Tests AsyncSemaphore: permits come from acquire or try_acquire and go back when the permit
 * object is destroyed. Ordered tests queue waiters on one strand and settle it, then release a
 * held permit and check who is served. The contention test mixes tasks that always finish their
 * acquisitions with tasks whose acquisitions race a yield, and tracks how many holders exist at
 * once through a shared peak counter.
 */
#include "runtime/sync/async_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/sync/shutdown_token.h"
#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using testing::Pool;
using asio::experimental::awaitable_operators::operator||;

// Runs on one strand with the other takers, so `order` needs no lock.
asio::awaitable<void> take_in_turn(AsyncSemaphore& sem, std::vector<int>& order, int index) {
  // The permit lives until the coroutine ends, so the next taker enters only after this push.
  auto permit = co_await sem.acquire();
  order.push_back(index);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  Pool pool;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  auto strand = pool.make_strand();
  std::vector<int> order;
  std::vector<std::future<void>> takers;
  // Six takers queue in spawn order behind the single permit held above.
  for (int i = 0; i < 6; ++i) takers.push_back(pool.spawn(strand, take_in_turn(sem, order, i)));
  pool.settle(strand);
  for (auto& taker : takers) EXPECT_FALSE(testing::is_done(taker));

  // Each taker hands the permit on when it returns, so releasing `held` starts a chain that must
  // follow arrival order 0..5.
  held.reset();
  for (auto& taker : takers) testing::await_result(taker);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
}

struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
};

// Counts the holders of a permit; a cancelled branch may unwind from inside, hence RAII.
class Occupied {
 public:
  explicit Occupied(Occupancy& occupancy) : occupancy_(occupancy) {
    // Raises `peak` to `current` if higher; on failure compare_exchange_weak reloads `seen`, and
    // the loop ends once `peak` is at least `current`.
    const int current = ++occupancy_.now;
    int seen = occupancy_.peak.load();
    while (current > seen && !occupancy_.peak.compare_exchange_weak(seen, current)) {
    }
  }
  ~Occupied() { --occupancy_.now; }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;

 private:
  Occupancy& occupancy_;
};

asio::awaitable<void> use_once(AsyncSemaphore& sem, Occupancy& occupancy) {
  auto permit = co_await sem.acquire();
  // Built after the permit and destroyed before it, so the count never includes a task without a
  // permit.
  Occupied occupied(occupancy);
  // Holds the permit across a suspension so other tasks get a chance to contend.
  co_await testing::yield();
}

asio::awaitable<void> use_repeatedly(AsyncSemaphore& sem, Occupancy& occupancy, int rounds) {
  for (int i = 0; i < rounds; ++i) co_await use_once(sem, occupancy);
}

// Acquisitions that race a yield: some are granted, some cancelled, some granted and cancelled
// at the same moment. None may lose or duplicate a permit.
asio::awaitable<void> use_or_give_up(AsyncSemaphore& sem, Occupancy& occupancy, int rounds) {
  // When the yield wins, `||` cancels use_once either while it waits for a permit or after it has
  // taken one.
  for (int i = 0; i < rounds; ++i) co_await (use_once(sem, occupancy) || testing::yield());
}

TEST(AsyncSemaphore, PermitsNeverExceedTheCountUnderContention) {
  Pool pool;
  AsyncSemaphore sem(3);
  Occupancy occupancy;
  std::vector<std::future<void>> tasks;
  // Twelve tasks that always complete their acquisitions and twelve whose acquisitions may be
  // cancelled, 60 rounds each.
  for (int i = 0; i < 24; ++i) {
    tasks.push_back(i % 2 == 0 ? pool.spawn(use_repeatedly(sem, occupancy, 60))
                               : pool.spawn(use_or_give_up(sem, occupancy, 60)));
  }
  for (auto& task : tasks) testing::await_result(task);

  // At most 3 holders at once, at least one acquisition observed, and all 3 permits back
  // afterwards, so none were lost or duplicated.
  EXPECT_LE(occupancy.peak.load(), 3);
  EXPECT_GE(occupancy.peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

asio::awaitable<int> acquire_or_stop(AsyncSemaphore& sem, ShutdownToken stop) {
  // The index is 0 when a permit was taken and 1 when the stop won.
  auto winner = co_await (sem.acquire() || stop.wait());
  co_return static_cast<int>(winner.index());
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesWithoutItsPermitOrBlockingOthers) {
  Pool pool;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<int> order;
  ShutdownToken stop_first;

  auto strand = pool.make_strand();
  // `first` queues ahead of `second`, so the test shows that leaving the queue does not block
  // whoever is behind.
  auto first = pool.spawn(strand, acquire_or_stop(sem, stop_first));
  auto second = pool.spawn(strand, take_in_turn(sem, order, 2));
  pool.settle(strand);

  stop_first.cancel();
  EXPECT_EQ(testing::await_result(first), 1);
  EXPECT_FALSE(testing::is_done(second));

  // The released permit goes to `second`, and the final count of 1 shows the cancelled waiter kept
  // none.
  held.reset();
  testing::await_result(second);
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace quor::runtime::sync
