#pragma once
// What the services do when the runtime stops and will not wait for work still running.

#include <asio/awaitable.hpp>
#include <chrono>

#include "state/runtime_state.h"

namespace quor::runtime {

// From the first moment of the stop: no execution starts any more. Executions still waiting for
// their turn end at once, each recorded as cancelled (with its completion time and audit entry);
// those running go on until stop_running_work.
void stop_starting_work(const RuntimeContext& ctx);

// Stops every local execution still running (its child's process group is killed); each is
// recorded as cancelled, with its audit entry, and a caller still waiting gets that answer.
// Closes the gate of stop_starting_work too.
void stop_running_work(const RuntimeContext& ctx);

// Waits until the executions stopped have recorded their ends (their audit entries queued), for
// at most `limit`; false when some still run then.
asio::awaitable<bool> running_work_ended(const RuntimeContext& ctx,
                                         std::chrono::milliseconds limit);

}  // namespace quor::runtime
