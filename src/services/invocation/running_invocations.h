#pragma once
// Executions running on this runtime, by invocation id, so that a cancellation can stop them:
//
//   RunningInvocation running = register_running(state, invocation_id);
//   auto ran = co_await execute_unless_cancelled(ctx, running, node, ability, function, input);
//   if (!ran) { /* cancelled: the execution (and its child) was stopped */ }

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "runtime/sync/shutdown_token.h"
#include "services/execution/native_execution.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/terminal.h"

namespace quor::runtime::invocation {

// Registered for its lifetime; moving it moves the registration.
class RunningInvocation {
 public:
  RunningInvocation(InvocationState& state, std::string invocation_id);
  RunningInvocation(RunningInvocation&& other) noexcept;
  RunningInvocation& operator=(RunningInvocation&&) = delete;
  RunningInvocation(const RunningInvocation&) = delete;
  RunningInvocation& operator=(const RunningInvocation&) = delete;
  ~RunningInvocation();

  const sync::ShutdownToken& token() const { return token_; }

 private:
  InvocationState* state_;
  std::string invocation_id_;
  std::uint64_t serial_;
  sync::ShutdownToken token_;
};

RunningInvocation register_running(InvocationState& state, std::string invocation_id);

// Runs the ability function, raced against the cancellation of `running`; nullopt when the
// cancellation came first. What resolves without running (unbound, or an install whose package
// is gone) answers at once: the race costs two coroutines and a thread hand-off per call.
asio::awaitable<std::optional<execution::NativeExecutionResult>> execute_unless_cancelled(
    const RuntimeContext& ctx, const RunningInvocation& running, std::string node_id,
    std::string ability_name, std::string function_name, std::string input);

// Lays what the execution gave into the terminal record: an unbound ability, or a completed run
// without output, answers the unbound result. False when nothing ran (a binding error, recorded
// as the failure): there is no result to seal.
bool take_execution_result(TerminalRecord& record, execution::NativeExecutionResult result);

// Cancels the registered execution of `invocation_id`; false when none runs here.
bool cancel_running(InvocationState& state, const std::string& invocation_id);

// Cancels every execution running here, as CancelInvocation does, with `error` and the
// completion time `now_unix_ms` on each record that is not yet terminal; each run then records
// its end (and its audit entry) without undoing the cancellation. For the runtime's shutdown.
void cancel_all_running(InvocationState& state, const v1::Error& error, std::int64_t now_unix_ms);

}  // namespace quor::runtime::invocation
