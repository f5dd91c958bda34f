#include "services/common/background_spawn.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

asio::awaitable<void> mark(bool& ran) {
  ran = true;
  co_return;
}

// Even a caller that is itself running the runtime pool gets its turn back before the task
// starts: the task is queued, never entered from the caller's stack.
TEST(SpawnBackground, TheTaskIsQueuedEvenWhenTheCallerRunsThePool) {
  quor::testing::StateFixture f;
  bool ran = false;
  bool ran_before_caller_returned = true;
  asio::post(f.background, [&] {
    spawn_background(f.ctx, mark(ran));
    ran_before_caller_returned = ran;
  });
  f.run_background();
  EXPECT_FALSE(ran_before_caller_returned);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quor::runtime
