#pragma once
// Background sweepers: node liveness (suspect, then removal), finished invocations and terminal
// missions past their retention. Each runs until the shutdown token is cancelled.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "runtime/sync/shutdown_token.h"
#include "state/runtime_state.h"

namespace quor::runtime {

// Runs `pass` on a ticker of `period_ms` (first tick at once, missed ticks delayed) until the
// token is cancelled, then logs `shutdown_line` at info under `target`. A pass in progress is
// finished before the token is looked at again.
asio::awaitable<void> run_periodic(std::int64_t period_ms, sync::ShutdownToken token,
                                   std::string_view target, std::string_view shutdown_line,
                                   std::function<asio::awaitable<void>()> pass);

asio::awaitable<void> run_heartbeat_sweeper(RuntimeContext ctx, sync::ShutdownToken token);
asio::awaitable<void> run_invocation_sweeper(RuntimeContext ctx, sync::ShutdownToken token);
asio::awaitable<void> run_mission_sweeper(RuntimeContext ctx, sync::ShutdownToken token);

// One pass of each sweeper at the context clock's current time.
asio::awaitable<void> heartbeat_pass(const RuntimeContext& ctx);
void invocation_pass(RuntimeState& state, std::int64_t now);
// Returns the number of missions selected.
std::size_t mission_pass(RuntimeState& state, std::int64_t now);

// Remove everything a departed node leaves behind; each returns the number of entries matched.
std::size_t purge_node_installs(RuntimeState& state, const std::string& node_id);
std::size_t purge_node_circuits(RuntimeState& state, const std::string& node_id);

}  // namespace quor::runtime
