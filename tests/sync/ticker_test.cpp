#include "runtime/sync/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/sync/shutdown_token.h"
#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using asio::experimental::awaitable_operators::operator||;
using testing::Pool;

// With an hour-long period only an immediate first tick lets this finish; the second tick is
// then left waiting and must give way to the token.
asio::awaitable<int> first_tick_then_stop(ShutdownToken stop) {
  Ticker ticker(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await ticker.tick();
  stop.cancel();
  auto winner = co_await (ticker.tick() || stop.wait());
  co_return static_cast<int>(winner.index());
}

TEST(Ticker, FirstTickIsImmediateAndAPendingTickCanBeCancelled) {
  Pool pool;
  EXPECT_EQ(pool.run(first_tick_then_stop(ShutdownToken())), 1);
}

struct LateTickOutcome {
  int late_tick_won = -1;
  Ticker::clock::duration gap_to_next{};
};

// After a stall of several periods: the late tick must beat a half-period timer (it is due
// already), and the tick after it must come a full period later (no catch-up burst). Both
// checks are orderings or lower bounds, which a slow machine cannot break.
asio::awaitable<LateTickOutcome> stall_then_tick(Ticker::clock::duration period) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();
  co_await testing::sleep_for(period * 7 / 2);

  LateTickOutcome outcome;
  const auto before_late = Ticker::clock::now();
  auto winner = co_await (ticker.tick() || testing::sleep_for(period / 2));
  outcome.late_tick_won = winner.index() == 0 ? 1 : 0;
  co_await ticker.tick();
  outcome.gap_to_next = Ticker::clock::now() - before_late;
  co_return outcome;
}

TEST(Ticker, ALateTickFiresOnceAndDelaysTheSchedule) {
  Pool pool;
  constexpr auto kPeriod = std::chrono::milliseconds(40);
  const LateTickOutcome outcome = pool.run(stall_then_tick(kPeriod));
  EXPECT_EQ(outcome.late_tick_won, 1);
  EXPECT_GE(outcome.gap_to_next, kPeriod);
}

TEST(Ticker, RejectsANonPositivePeriod) {
  Pool pool;
  EXPECT_THROW(Ticker(pool.context().get_executor(), std::chrono::milliseconds(0)),
               std::invalid_argument);
}

}  // namespace
}  // namespace quor::runtime::sync
