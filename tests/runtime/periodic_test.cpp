/*
 * Checks that every background task built for the services stops once the shutdown token is
 * cancelled, and that the retention sweep period follows the retention within fixed bounds.
 */
#include "runtime/periodic.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <utility>

#include "services/background.h"
#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

using quor::testing::StateFixture;

TEST(BackgroundTasks, EveryServicePassStopsWhenTheTokenIsCancelled) {
  StateFixture f;
  sync::ShutdownToken token;
  asio::io_context io;
  std::size_t started = 0;
  std::size_t finished = 0;
  auto done = [&](std::exception_ptr) { ++finished; };
  // Each task runs on one io_context; 50 ms of running shows none ends on its own, and after
  // cancellation all six must finish within five seconds.
  for (PeriodicTask& task : background_tasks(f.ctx)) {
    asio::co_spawn(io, run_periodic(std::move(task), token), done);
    ++started;
  }
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished, 0u);
  token.cancel();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(finished, started);
  EXPECT_EQ(started, 6u);
}

// Retention sweeps run once per retention and at least once a minute, never more than once a
// second.
TEST(RetentionSweepPeriod, FollowsTheRetentionBetweenASecondAndAMinute) {
  // The period equals the retention clamped to between 1000 and 60000 ms: 10 becomes 1000, 30000
  // stays, and 600000 becomes 60000.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {10, 1000}, {1000, 1000}, {30000, 30000}, {60000, 60000}, {600000, 60000}, {86400000, 60000}};
  for (const auto& [retention, period] : cases) {
    EXPECT_EQ(retention_sweep_period_ms(retention), period) << retention;
  }
}

}  // namespace
}  // namespace quor::runtime
