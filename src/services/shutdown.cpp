#include "services/shutdown.h"

#include <algorithm>

#include "runtime/clock.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/running_invocations.h"

namespace quor::runtime {

namespace {

// An execution leaves the registry only after its end is recorded, a moment after it raises the
// completion notifier: a woken wait looks again soon.
constexpr std::chrono::milliseconds kRecheck{50};

}  // namespace

void stop_starting_work(const RuntimeContext& ctx) {
  invocation::stop_starting_executions(*ctx.state->invocation);
}

void stop_running_work(const RuntimeContext& ctx) {
  invocation::InvocationState& st = *ctx.state->invocation;
  // Closed first, so that no permit freed by a stopped run starts another.
  invocation::stop_starting_executions(st);
  invocation::cancel_all_running(st, invocation::error_runtime_shutting_down(),
                                 ctx.clock->now_unix_ms());
}

asio::awaitable<bool> running_work_ended(const RuntimeContext& ctx,
                                         std::chrono::milliseconds limit) {
  const invocation::InvocationState& st = *ctx.state->invocation;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = invocation::completion_generation(st);
    if (st.running.empty()) co_return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    co_await invocation::wait_for_completion(st, seen, std::min(left, kRecheck));
  }
}

}  // namespace quor::runtime
