#pragma once
// Executions running on this runtime, by invocation id, so that a cancellation can stop them,
// and the gate that the runtime's stop closes, so that no execution starts after it:
//
//   RunningInvocation running = register_running(state, invocation_id);
//   auto permit = co_await acquire_invoke_turn(ctx, invocation_id, *state.invoke_semaphore);
//   auto ran = co_await execute_unless_cancelled(ctx, running, node, ability, function, input);
//   if (!ran) { /* cancelled: the execution (and its child) was stopped, or never started */ }

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "runtime/sync/async_semaphore.h"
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
  const std::string& invocation_id() const { return invocation_id_; }

 private:
  InvocationState* state_;
  std::string invocation_id_;
  std::uint64_t serial_;
  sync::ShutdownToken token_;
};

RunningInvocation register_running(InvocationState& state, std::string invocation_id);

// An execution without an invocation record (an item of InvokeBatch, a target of InvokeFanOut),
// registered under a key of its own: only the runtime's stop cancels it.
RunningInvocation register_unrecorded_run(InvocationState& state);

// Runs the ability function, raced against the cancellation of `running`; nullopt when the
// cancellation came first, and at once, running nothing, once the runtime is stopping (the
// record of `running`, if any, is then cancelled as by cancel_for_shutdown). What resolves
// without running (unbound, or an install whose package is gone) answers at once: the race costs
// two coroutines and a thread hand-off per call.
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

// "QUOR_INVOCATION_CANCELLED", "invocation cancelled: runtime shutting down", retryable: the same
// call may succeed on a runtime that is up.
v1::Error error_runtime_shutting_down();

// Closes the gate: every wait in acquire_turn ends without a permit, later ones are refused at
// once, and execute_unless_cancelled starts nothing more. Idempotent.
void stop_starting_executions(InvocationState& state);

// A permit of `semaphore`, in its queue order; nullopt once the runtime is stopping, whether it
// stopped before or during the wait. The caller registers its run (register_running) before it
// waits, so that the shutdown waits for it as for a running one.
asio::awaitable<std::optional<sync::AsyncSemaphore::Permit>> acquire_turn(
    InvocationState& state, sync::AsyncSemaphore& semaphore);

// acquire_turn for the invocation `invocation_id`; refused, its record is cancelled as by
// cancel_for_shutdown, and its run records that end like any cancelled one.
asio::awaitable<std::optional<sync::AsyncSemaphore::Permit>> acquire_invoke_turn(
    const RuntimeContext& ctx, const std::string& invocation_id, sync::AsyncSemaphore& semaphore);

// Ends the record `invocation_id`, unless it ended already, as stopped by the runtime's stop:
// state 8, error_runtime_shutting_down() and the completion time `now_unix_ms`.
void cancel_for_shutdown(InvocationState& state, const std::string& invocation_id,
                         std::int64_t now_unix_ms);

}  // namespace quor::runtime::invocation
