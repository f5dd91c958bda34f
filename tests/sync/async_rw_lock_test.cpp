/*
 * Tests AsyncRwLock<T>: shared guards for readers, exclusive guards for writers, both dereferenced
 * to reach the guarded value. The two ordering tests queue coroutines on one strand and settle it
 * between steps, so each step is observed at a known point. The contention test spawns mixed
 * reader and writer tasks on the pool and checks, through shared counters, that no writer ever
 * overlaps anyone.
 */
#include "runtime/sync/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/sync/shutdown_token.h"
#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using asio::experimental::awaitable_operators::operator||;
using testing::Pool;

asio::awaitable<int> read_value(AsyncRwLock<int>& lock) {
  auto guard = co_await lock.lock_shared();
  co_return *guard;
}

asio::awaitable<void> write_value(AsyncRwLock<int>& lock, int value) {
  auto guard = co_await lock.lock();
  *guard = value;
}

// Races a write of -1 against the stop token; the index of the winning branch is 0 for the write
// and 1 for the stop.
asio::awaitable<int> write_or_stop(AsyncRwLock<int>& lock, ShutdownToken stop) {
  auto winner = co_await (write_value(lock, -1) || stop.wait());
  co_return static_cast<int>(winner.index());
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackNewcomers) {
  Pool pool;
  AsyncRwLock<int> lock(1);
  auto r1 = lock.try_lock_shared();
  auto r2 = lock.try_lock_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1, 1);
  // A writer cannot enter while any reader holds the lock.
  EXPECT_FALSE(lock.try_lock());

  auto strand = pool.make_strand();
  auto writer = pool.spawn(strand, write_value(lock, 5));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(writer));

  // A reader arriving after the queued writer waits for it: writers are not starved.
  EXPECT_FALSE(lock.try_lock_shared());
  auto reader = pool.spawn(strand, read_value(lock));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(reader));

  // Releasing one of the two readers is not enough for the writer; only the last release lets it
  // in.
  r1.reset();
  EXPECT_FALSE(testing::is_done(writer));
  r2.reset();
  testing::await_result(writer);
  // The reader sees 5, so the writer that queued first also ran first.
  EXPECT_EQ(testing::await_result(reader), 5);
  // Succeeds only because every guard has been released by now.
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncRwLock, CancellingAQueuedWriterLetsTheReadersBehindItIn) {
  Pool pool;
  AsyncRwLock<int> lock(7);
  auto held = lock.try_lock_shared();
  ShutdownToken stop_writer;

  auto strand = pool.make_strand();
  auto writer = pool.spawn(strand, write_or_stop(lock, stop_writer));
  // Queued behind the writer, this reader waits although the lock is only held shared.
  auto reader = pool.spawn(strand, read_value(lock));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(reader));

  // The cancelled writer must leave the queue and wake the reader behind it; the reader gets 7
  // while `held` is still alive.
  stop_writer.cancel();
  EXPECT_EQ(testing::await_result(writer), 1);
  EXPECT_EQ(testing::await_result(reader), 7);  // while `held` still reads
  EXPECT_EQ(**held, 7);
}

struct Pair {
  long a = 0;
  long b = 0;
};

// Atomics, since the mixed tasks are spawned without a common strand.
struct Watch {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
};

// Writers update the pair in two steps and yield in between; a reader or a second writer that
// got in at that moment would see a != b or a non-zero count.
asio::awaitable<void> mix(AsyncRwLock<Pair>& lock, Watch& watch, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // One round in three is a write, offset by `id` so tasks write at different rounds: id 1
    // writes at i = 2, 5, 8 and so on.
    if ((i + id) % 3 == 0) {
      auto guard = co_await lock.lock();
      // fetch_add returns the earlier count, so a non-zero value means another writer is inside.
      if (watch.writers.fetch_add(1) != 0 || watch.readers.load() != 0) ++watch.violations;
      ++guard->a;
      co_await testing::yield();
      ++guard->b;
      --watch.writers;
    } else {
      auto guard = co_await lock.lock_shared();
      ++watch.readers;
      if (watch.writers.load() != 0 || guard->a != guard->b) ++watch.violations;
      co_await testing::yield();
      --watch.readers;
    }
  }
}

TEST(AsyncRwLock, WritersExcludeEveryoneUnderContention) {
  Pool pool;
  AsyncRwLock<Pair> lock;
  Watch watch;
  constexpr int kTasks = 8;
  constexpr int kRounds = 150;
  std::vector<std::future<void>> tasks;
  for (int id = 0; id < kTasks; ++id) tasks.push_back(pool.spawn(mix(lock, watch, id, kRounds)));
  for (auto& task : tasks) testing::await_result(task);

  EXPECT_EQ(watch.violations.load(), 0);
  // Each task writes exactly 50 times, since 150 is divisible by 3 for any offset, so writes comes
  // to 8 × 50 = 400.
  long writes = 0;
  for (int id = 0; id < kTasks; ++id) {
    for (int i = 0; i < kRounds; ++i) writes += (i + id) % 3 == 0 ? 1 : 0;
  }
  auto guard = lock.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->a, writes);
  EXPECT_EQ((*guard)->b, writes);
}

}  // namespace
}  // namespace quor::runtime::sync
