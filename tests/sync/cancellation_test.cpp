// Every awaitable primitive, raced with `||` against a shutdown token while it waits: the wait
// must end with the token's branch winning, and the primitive must be left as if the cancelled
// waiter had never queued.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/sync/async_rw_lock.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/bounded_channel.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"
#include "runtime/sync/shutdown_token.h"
#include "runtime/sync/ticker.h"
#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using asio::experimental::awaitable_operators::operator||;
using testing::Pool;

// A Scenario is built fresh per run so that `blocked` cannot finish at once. Its lambdas capture
// shared_ptrs, so the primitive outlives the call to make and stays alive for both steps.
struct Scenario {
  std::function<asio::awaitable<void>()> blocked;  // an operation that will have to wait
  // Defaults to doing nothing, so a scenario with no state to inspect, such as ticker_tick, can
  // leave it out.
  std::function<void()> after_cancel = [] {};       // checks that no trace of it remains
};

struct Case {
  std::string name;
  // make receives the Pool so a scenario can bind its primitive to the pool's executor.
  std::function<Scenario(Pool&)> make;
};

// gtest uses this overload when it prints a parameter, so failures name the case instead of
// dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Discards the operation's value so any awaitable fits Scenario::blocked, which must return
// awaitable<void>.
template <typename T>
asio::awaitable<void> ignore_result(asio::awaitable<T> operation) {
  (void)co_await std::move(operation);
}

// The first tick completes at once, so only the second one is left waiting.
asio::awaitable<void> second_tick(std::shared_ptr<Ticker> ticker) {
  co_await ticker->tick();
  co_await ticker->tick();
}

// The `||` result is a variant whose index names the branch that finished first; the other branch
// is cancelled. Index 1 means the token won.
asio::awaitable<int> race(asio::awaitable<void> operation, ShutdownToken stop) {
  auto winner = co_await (std::move(operation) || stop.wait());
  co_return static_cast<int>(winner.index());
}

Scenario semaphore_acquire(Pool&) {
  auto sem = std::make_shared<AsyncSemaphore>(1);
  // The only permit is taken up front, so the acquire raced in the test has to queue.
  auto held = std::make_shared<std::optional<AsyncSemaphore::Permit>>(sem->try_acquire());
  return {[sem] { return ignore_result(sem->acquire()); },
          [sem, held] {
            // If the cancelled acquire were still queued, the released permit would go to it and
            // available() would read 0 instead of 1.
            held->reset();
            EXPECT_EQ(sem->available(), 1u);
          }};
}

Scenario rw_lock_exclusive(Pool&) {
  auto lock = std::make_shared<AsyncRwLock<int>>(0);
  // A held shared guard makes the exclusive lock() wait.
  auto reading = std::make_shared<std::optional<AsyncRwLock<int>::SharedGuard>>(
      lock->try_lock_shared());
  return {[lock] { return ignore_result(lock->lock()); },
          [lock, reading] {
            EXPECT_TRUE(lock->try_lock_shared());  // no writer left queued
            reading->reset();
            // The exclusive lock can be taken only once the held reader is gone and no cancelled
            // waiter has claimed the lock.
            EXPECT_TRUE(lock->try_lock());
          }};
}

Scenario rw_lock_shared(Pool&) {
  auto lock = std::make_shared<AsyncRwLock<int>>(0);
  // A held exclusive guard makes lock_shared() wait.
  auto writing =
      std::make_shared<std::optional<AsyncRwLock<int>::UniqueGuard>>(lock->try_lock());
  return {[lock] { return ignore_result(lock->lock_shared()); },
          [lock, writing] {
            writing->reset();
            // This succeeds only if the cancelled reader was not granted the lock when the writer
            // released it.
            EXPECT_TRUE(lock->try_lock());
          }};
}

Scenario notifier_wait(Pool&) {
  auto notifier = std::make_shared<Notifier>();
  return {[notifier] { return notifier->wait(); },
          [notifier] {
            notifier->notify_all();
            // generation() counts notify_all calls, so 1 shows that the cancelled wait added none.
            EXPECT_EQ(notifier->generation(), 1u);
          }};
}

Scenario broadcast_recv(Pool&) {
  // The receiver subscribes before anything is sent, so its recv has nothing to take and waits.
  auto channel = std::make_shared<Broadcast<int>>(4);
  auto rx = std::make_shared<Broadcast<int>::Receiver>(channel->subscribe());
  return {[rx] { return ignore_result(rx->recv()); },
          [channel, rx] {
            // The cancelled recv must not swallow the next item.
            EXPECT_EQ(channel->send(7), 1u);
            EXPECT_EQ(rx->try_recv(), BroadcastResult<int>(7));
          }};
}

Scenario channel_send(Pool&) {
  auto channel = std::make_shared<BoundedChannel<int>>(1);
  int first = 1;
  // Fills the single slot, so send(2) below must wait.
  channel->try_send(first);
  return {[channel] { return ignore_result(channel->send(2)); },
          [channel] {
            EXPECT_EQ(channel->try_recv(), 1);
            EXPECT_EQ(channel->try_recv(), std::nullopt);  // the cancelled item never got in
            int third = 3;
            // With the queue drained and the cancelled sender gone, the free slot takes a new
            // item.
            EXPECT_EQ(channel->try_send(third), TrySendResult::sent);
          }};
}

Scenario ticker_tick(Pool& pool) {
  // An hour-long period keeps the second tick pending far beyond the test.
  auto ticker = std::make_shared<Ticker>(pool.context().get_executor(), std::chrono::hours(1));
  return {[ticker] { return second_tick(ticker); }};
}

Scenario token_wait(Pool&) {
  // A separate token from the test's `stop`; losing the race must cancel only the wait, never the
  // token itself.
  ShutdownToken other;
  return {[other] { return other.wait(); },
          [other] { EXPECT_FALSE(other.is_cancelled()); }};
}

class CancelWithOr : public ::testing::TestWithParam<Case> {};

TEST_P(CancelWithOr, WaiterLeavesCleanly) {
  Pool pool;
  Scenario scenario = GetParam().make(pool);
  ShutdownToken stop;
  // One strand for the race, so settle can drain exactly the handlers it queued.
  auto strand = pool.make_strand();
  auto raced = pool.spawn(strand, race(scenario.blocked(), stop));
  pool.settle(strand);
  // Confirms that the operation really blocked; otherwise index 0 could win and no cancellation
  // would be exercised.
  EXPECT_FALSE(testing::is_done(raced));

  // The cancel comes from the test thread while the race runs on the pool's threads.
  stop.cancel();
  EXPECT_EQ(testing::await_result(raced), 1);
  // The checks run only after the race has finished, so the losing branch's cancellation has
  // already completed.
  scenario.after_cancel();
}

// Case::name becomes the test name suffix, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Primitives, CancelWithOr,
    ::testing::Values(Case{"semaphore_acquire", semaphore_acquire},
                      Case{"rw_lock_exclusive", rw_lock_exclusive},
                      Case{"rw_lock_shared", rw_lock_shared},
                      Case{"notifier_wait", notifier_wait},
                      Case{"broadcast_recv", broadcast_recv},
                      Case{"channel_send", channel_send},
                      Case{"ticker_tick", ticker_tick},
                      Case{"token_wait", token_wait}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quor::runtime::sync
