#pragma once
// What the services do when the runtime stops and will not wait for work still running.

#include <asio/awaitable.hpp>
#include <chrono>

#include "state/runtime_state.h"

namespace quor::runtime {

// Stops every local execution still running (its child's process group is killed); each is
// recorded as cancelled, with its audit entry, and a caller still waiting gets that answer.
void stop_running_work(const RuntimeContext& ctx);

// Waits until the executions stopped have recorded their ends (their audit entries queued), for
// at most `limit`; false when some still run then.
asio::awaitable<bool> running_work_ended(const RuntimeContext& ctx,
                                         std::chrono::milliseconds limit);

}  // namespace quor::runtime
