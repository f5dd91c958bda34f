#pragma once
// The periodic runner: background passes that services register run on a ticker until
// shutdown.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/sync/shutdown_token.h"

namespace quor::runtime {

// One background pass a service registers: run every `period_ms`, and on shutdown log
// `shutdown_line` at info under `target`.
struct PeriodicTask {
  std::int64_t period_ms = 1000;
  std::string target;
  std::string shutdown_line;
  std::function<asio::awaitable<void>()> pass;
};

// Runs `pass` on a ticker of `period_ms` (first tick at once, missed ticks delayed) until the
// token is cancelled, then logs `shutdown_line` at info under `target`. A pass in progress is
// finished before the token is looked at again.
asio::awaitable<void> run_periodic(std::int64_t period_ms, sync::ShutdownToken token,
                                   std::string_view target, std::string_view shutdown_line,
                                   std::function<asio::awaitable<void>()> pass);

asio::awaitable<void> run_periodic(PeriodicTask task, sync::ShutdownToken token);

// The period of a pass that removes records a retention after they ended: at least once a minute
// and once per retention, so a short retention takes effect on time, and at most once a second.
inline std::int64_t retention_sweep_period_ms(std::int64_t retention_ms) {
  return std::clamp<std::int64_t>(retention_ms, 1000, 60000);
}

}  // namespace quor::runtime
