/*
 * Tests InlineStartExecutor, which wraps an io_context executor under an asio strand and lets a
 * dispatch run on the calling thread while an InlineStart scope is alive. The three tests check
 * that a scope lets only the first dispatch run inline, that post always queues, and that a strand
 * already busy on another thread keeps its handler queued even inside a scope.
 */
#include "rpc/inline_start_executor.h"

#include <gtest/gtest.h>

#include <thread>

namespace quor::runtime::rpc {
namespace {

TEST(InlineStartExecutor, OnlyTheFirstDispatchInsideTheScopeRunsInline) {
  asio::io_context io;
  // As in the runtime, the pool never runs out of work while calls come and go.
  auto guard = asio::make_work_guard(io);
  auto strand = asio::make_strand(InlineStartExecutor(io.get_executor()));
  int inline_runs = 0;
  int queued_runs = 0;
  {
    InlineStartExecutor::InlineStart scope;
    asio::dispatch(strand, [&] { ++inline_runs; });
    // The scope is spent: a second call starting here waits for the pool.
    asio::dispatch(asio::make_strand(InlineStartExecutor(io.get_executor())),
                   [&] { ++queued_runs; });
  }
  // Outside the scope, even the strand whose first handler ran inline now queues its handler.
  asio::dispatch(strand, [&] { ++queued_runs; });
  EXPECT_EQ(inline_runs, 1);
  EXPECT_EQ(queued_runs, 0);
  // poll runs the two queued handlers and returns without blocking, where run() would wait forever
  // because of the work guard.
  io.poll();
  EXPECT_EQ(queued_runs, 2);
}

TEST(InlineStartExecutor, PostNeverRunsInline) {
  asio::io_context io;
  auto strand = asio::make_strand(InlineStartExecutor(io.get_executor()));
  bool ran = false;
  {
    InlineStartExecutor::InlineStart scope;
    asio::post(strand, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  io.run();
  EXPECT_TRUE(ran);
}

TEST(InlineStartExecutor, ABusyStrandIsNotEnteredFromOutside) {
  asio::io_context io;
  auto strand = asio::make_strand(InlineStartExecutor(io.get_executor()));
  // Atomics, because the runner thread and the test thread both read and write these flags.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  asio::post(strand, [&] {
    inside = true;
    while (!release) std::this_thread::yield();
  });
  std::thread runner([&] { io.run(); });
  while (!inside) std::this_thread::yield();
  bool ran = false;
  {
    InlineStartExecutor::InlineStart scope;
    // The strand is held by the spinning handler on the runner thread, so this dispatch must queue
    // and only run there after release.
    asio::dispatch(strand, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  release = true;
  runner.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quor::runtime::rpc
