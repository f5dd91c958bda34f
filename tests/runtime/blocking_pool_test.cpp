#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "services/common/blocking.h"
#include "support/eventually.h"

namespace quor::runtime {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang; nothing here is timed.
constexpr auto kBlockingPoolHangGuard = 10s;

// Blocks the tasks that wait on it until opened.
class Gate {
 public:
  void wait() const { opened_.wait(); }
  void open() { opening_.set_value(); }

 private:
  std::promise<void> opening_;
  std::shared_future<void> opened_ = opening_.get_future().share();
};

using quor::testing::eventually;

// An io_context on a thread of its own, where handlers await the pool as in the runtime.
class Handlers {
 public:
  Handlers() : thread_([this] { io_.run(); }) {}
  ~Handlers() {
    guard_.reset();
    thread_.join();
  }
  template <typename Awaitable>
  auto run(Awaitable coroutine) {
    return asio::co_spawn(io_, std::move(coroutine), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

asio::awaitable<std::string> read_through(asio::any_io_executor pool, std::string text) {
  auto task = run_blocking(pool, [text] { return text + " read"; });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> fail_through(asio::any_io_executor pool) {
  auto task = run_blocking(pool, []() -> std::string { throw std::runtime_error("disk gone"); });
  try {
    co_await std::move(task);
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

// Long tasks each hold a thread of their own: short file work does not queue behind them.
TEST(BlockingPool, ShortWorkRunsWhileLongTasksHoldThreads) {
  BlockingPool pool(kMaxBlockingThreads);
  Gate gate;
  std::atomic<int> long_started{0};
  for (int i = 0; i < 16; ++i) {
    asio::post(pool.get_executor(), [&] {
      ++long_started;
      gate.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return long_started == 16; }));

  Handlers handlers;
  auto read = handlers.run(read_through(pool.get_executor(), "file"));
  auto failed = handlers.run(fail_through(pool.get_executor()));
  ASSERT_EQ(read.wait_for(kBlockingPoolHangGuard), std::future_status::ready);
  EXPECT_EQ(read.get(), "file read");
  ASSERT_EQ(failed.wait_for(kBlockingPoolHangGuard), std::future_status::ready);
  EXPECT_EQ(failed.get(), "disk gone");
  gate.open();
  // The long tasks are still returning from the gate's wait: the gate outlives them.
  pool.stop();
  pool.join();
}

TEST(BlockingPool, NeverRunsMoreThreadsThanItsCapAndQueuesTheRest) {
  BlockingPool pool(2);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    asio::post(pool.get_executor(), [&] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(pool.threads(), 2u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished == 3; }));
}

// A pool for long computation runs its threads below the thread that made them.
TEST(BlockingPool, RunsItsThreadsTheGivenStepsBelowTheirMaker) {
  const auto nice_of_this_thread = [] {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  };
  const int maker = nice_of_this_thread();
  for (const int steps : {0, 10}) {
    BlockingPool pool(2, 10s, steps);
    auto seen = asio::post(pool.get_executor(), asio::use_future(nice_of_this_thread));
    ASSERT_EQ(seen.wait_for(kBlockingPoolHangGuard), std::future_status::ready);
    EXPECT_EQ(seen.get(), std::min(maker + steps, 19)) << steps << " steps";
  }
  EXPECT_EQ(nice_of_this_thread(), maker);
}

// Threads are made for a burst and end once idle; the next burst makes them again.
TEST(BlockingPool, IdleThreadsEndAndLaterWorkStillRuns) {
  BlockingPool pool(kMaxBlockingThreads, 20ms);
  for (int burst = 0; burst < 2; ++burst) {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i) {
      asio::post(pool.get_executor(), [&] {
        ++started;
        gate.wait();
        ++finished;
      });
    }
    ASSERT_TRUE(eventually([&] { return started == 6; })) << burst;
    EXPECT_EQ(pool.threads(), 6u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished == 6; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << burst;
  }
}

// Shutdown: nothing queued starts after `stop`, `join` waits for what runs, and the queued
// functions are destroyed with the pool (a coroutine frame waiting in one is released).
TEST(BlockingPool, StopStartsNothingMoreAndJoinWaitsForRunningWork) {
  auto pool = std::make_unique<BlockingPool>(1);
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<bool> first_done{false};
  std::atomic<bool> queued_ran{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  asio::post(pool->get_executor(), [&] {
    running = true;
    gate.wait();
    first_done = true;
  });
  asio::post(pool->get_executor(), [&, held = std::move(held)] { queued_ran = true; });
  ASSERT_TRUE(eventually([&] { return running.load(); }));

  pool->stop();
  asio::post(pool->get_executor(), [&] { queued_ran = true; });
  auto joined = std::async(std::launch::async, [&] { pool->join(); });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(joined.wait_for(kBlockingPoolHangGuard), std::future_status::ready);
  EXPECT_TRUE(first_done);
  EXPECT_EQ(pool->threads(), 0u);
  EXPECT_FALSE(watch.expired());
  pool.reset();
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quor::runtime
