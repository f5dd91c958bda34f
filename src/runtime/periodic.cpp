/*
 * Runs a background pass on a ticker until shutdown. Each tick is raced against the shutdown
 * token, so the loop ends as soon as the token fires between passes. The PeriodicTask overload
 * only unpacks its fields into the main loop.
 */
#include "runtime/periodic.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "quor/console_logger.h"
#include "runtime/sync/ticker.h"

namespace quor::runtime {

asio::awaitable<void> run_periodic(std::int64_t period_ms, sync::ShutdownToken token,
                                   std::string_view target, std::string_view shutdown_line,
                                   std::function<asio::awaitable<void>()> pass) {
  using namespace asio::experimental::awaitable_operators;
  sync::Ticker ticker(co_await asio::this_coro::executor, std::chrono::milliseconds(period_ms));
  while (true) {
    // Index 1 of the variant is the token's branch and index 0 is a tick. The pass itself is not
    // raced against shutdown.
    auto which = co_await (ticker.tick() || token.wait());
    if (which.index() == 1) break;
    co_await pass();
  }
  QUOR_LOG_INFO(target, std::string(shutdown_line));
}

asio::awaitable<void> run_periodic(PeriodicTask task, sync::ShutdownToken token) {
  co_await run_periodic(task.period_ms, std::move(token), task.target, task.shutdown_line,
                        std::move(task.pass));
}

}  // namespace quor::runtime
