/*
 * Checks that copies of a ShutdownToken share one cancellation. Waiters on either copy wake when
 * any copy cancels, a second cancel is harmless, and a wait started after cancellation ends at
 * once.
 */
#include "runtime/sync/shutdown_token.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using testing::Pool;

TEST(ShutdownToken, CancellingOneCopyWakesWaitersOnAllCopies) {
  Pool pool;
  ShutdownToken token;
  const ShutdownToken copy = token;
  { ShutdownToken dropped = token; }  // dropping a copy cancels nothing
  EXPECT_FALSE(copy.is_cancelled());

  auto strand = pool.make_strand();
  std::vector<std::future<void>> waiters;
  // Waiters alternate between the two copies, three on each.
  for (int i = 0; i < 6; ++i) waiters.push_back(pool.spawn(strand, (i % 2 ? token : copy).wait()));
  pool.settle(strand);
  for (auto& waiter : waiters) EXPECT_FALSE(testing::is_done(waiter));

  copy.cancel();
  // A repeated cancel must neither throw nor disturb the waiters already woken.
  copy.cancel();
  for (auto& waiter : waiters) testing::await_result(waiter);
  EXPECT_TRUE(token.is_cancelled());
  pool.run(token.wait());  // already cancelled: at once
}

}  // namespace
}  // namespace quor::runtime::sync
