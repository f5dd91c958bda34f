/*
 * Runs one governed execution and hands its results to a caller-supplied sink as they arrive.
 * execute_native_stream starts the run, checks admission, records it as running and resolves the
 * node's binding; a binding with a command goes to stream_command, which spawns the child and
 * relays each stdout line through a LineRelay, while other resolutions run in one piece. The
 * LineRelay is the state the per-line callback shares with the run. Every path ends with one final
 * item for the sink, and only admitted runs then await finish_governed_run.
 */
#include "services/execution/stream_execution.h"

#include <chrono>
#include <utility>

#include "runtime/process/child_process.h"
#include "runtime/sync/bounded_channel.h"
#include "runtime/text.h"
#include "services/admission/circuit_breaker.h"
#include "services/execution/command_execution.h"
#include "services/execution/governed_execution.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the line sink of one streamed command shares with the run.
struct LineRelay {
  StreamItemSink* sink = nullptr;
  // Set just before the child is spawned; line items measure their elapsed time from here.
  SteadyClock::time_point started;
  // Every accepted line in order; it becomes the outcome's output.
  std::string accumulated;
  // Set by the first line that is not valid UTF-8, and it turns the run into a failure.
  bool invalid_utf8 = false;
};

asio::awaitable<bool> relay_line(LineRelay* relay, std::string line) {
  // An invalid line is neither accumulated nor forwarded, and false is returned to the child
  // runner.
  if (!is_valid_utf8(line)) {
    relay->invalid_utf8 = true;
    co_return false;
  }
  relay->accumulated += line;
  NativeStreamItem item;
  item.data = std::move(line);
  // A line read 120 ms after spawn becomes an item with that line, elapsed_ms 120 and the default
  // running state 4.
  item.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - relay->started)
          .count();
  // A receiver that has gone does not stop the child: its lines are dropped.
  co_await (*relay->sink)(std::move(item));
  // The sink's result is ignored, so the caller keeps being told the line was taken.
  co_return true;
}

std::string stream_failure_message(const process::RunResult& run, const LineRelay& relay,
                                   const std::string& program, std::uint64_t timeout_ms) {
  // Checked first, so a UTF-8 failure is reported even when the child also timed out or exited
  // badly; an empty result means success.
  if (relay.invalid_utf8) {
    return "failed to read capability command stdout: stream did not contain valid UTF-8";
  }
  if (std::string failure = run_failure_message(run, program, timeout_ms); !failure.empty()) {
    return failure;
  }
  if (!run.status.success()) {
    return "capability command exited with status " + process::describe_exit(run.status);
  }
  return {};
}

asio::awaitable<ExecutionOutcome> stream_command(const GovernedRun& run,
                                                 const ExecutionBinding& binding, std::string input,
                                                 StreamItemSink& sink) {
  auto prepared = prepare_command(binding, run.node_id, run.capability, run.function, input.size());
  if (auto* message = std::get_if<std::string>(&prepared)) {
    co_return command_failure(run.node_id, run.capability, run.function, std::move(*message));
  }
  PreparedCommand& command = std::get<PreparedCommand>(prepared);
  const std::size_t input_bytes = input.size();
  // Copied before argv is moved into the spec, for the failure messages.
  const std::string program = command.argv.front();

  process::ChildSpec spec;
  spec.argv = std::move(command.argv);
  spec.input = std::move(input);
  spec.env_overlay = std::move(command.environment);
  spec.time_limit = std::chrono::milliseconds(binding.stream_timeout_ms);
  // stderr is drained and dropped.
  spec.stderr_limit = 0;

  LineRelay relay;
  relay.sink = &sink;
  relay.started = SteadyClock::now();
  // The callback holds the relay by reference; the relay lives in this coroutine frame until
  // run_child_streaming has returned.
  process::LineSink lines = [&relay](std::string line) {
    return relay_line(&relay, std::move(line));
  };
  const process::RunResult result =
      co_await process::run_child_streaming(std::move(spec), std::move(lines));

  std::string failure = stream_failure_message(result, relay, program, binding.stream_timeout_ms);
  if (!failure.empty()) {
    co_return command_failure(run.node_id, run.capability, run.function, std::move(failure));
  }
  ExecutionOutcome outcome;
  // The output is the concatenated lines; a child that wrote nothing gets the empty-output
  // placeholder built with the input size.
  outcome.output = relay.accumulated.empty() ? empty_output_result_json(run.node_id, run.capability,
                                                                        run.function, input_bytes)
                                             : std::move(relay.accumulated);
  co_return outcome;
}

asio::awaitable<bool> send_item(sync::BoundedChannel<NativeStreamItem>* channel,
                                NativeStreamItem item) {
  co_return co_await channel->send(std::move(item));
}

}  // namespace

StreamItemSink send_items_to(sync::BoundedChannel<NativeStreamItem>& channel) {
  // The channel is captured by reference, hence the requirement that it outlive the run.
  return [&channel](NativeStreamItem item) { return send_item(&channel, std::move(item)); };
}

asio::awaitable<void> execute_native_stream(const RuntimeContext& ctx, StreamItemSink sink,
                                            std::string node_id, std::string capability,
                                            std::string function, std::string input,
                                            CircuitAdmission circuit) {
  const GovernedRun run =
      start_governed_run(ctx, std::move(node_id), std::move(capability), std::move(function));
  if (auto refusal = admit_governed_run(ctx, run, circuit)) {
    // Only a breaker check made by the caller is counted as a failure here.
    if (circuit == CircuitAdmission::by_caller) {
      admission::circuit_record_failure(ctx, run.node_id, run.capability, run.function);
    }
    NativeStreamItem refused;
    refused.error = std::move(refusal);
    refused.state = kOutcomeFailed;
    refused.final = true;
    co_await sink(std::move(refused));
    co_return;
  }
  const auto running = insert_running_record(ctx, run, "native_layer=execution_stream,capability=");

  ExecutionOutcome outcome;
  BindingResolution resolution = resolve_execution_binding(*ctx.state, run.node_id, run.capability);
  if (auto* error = std::get_if<BindingError>(&resolution)) {
    outcome = binding_error_outcome(run, *error);
  } else if (auto* bound = std::get_if<ExecutionBinding>(&resolution); bound && bound->command) {
    outcome = co_await stream_command(run, *bound, std::move(input), sink);
  } else {
    std::optional<ExecutionBinding> binding;
    if (bound != nullptr) binding = std::move(*bound);
    outcome = co_await execute_capability_command(ctx, run.node_id, run.capability, run.function,
                                                  std::move(input), std::move(binding));
  }

  // Measured once so the final item and the record report the same elapsed time.
  const std::int64_t elapsed_ms = governed_elapsed_ms(ctx, run);
  NativeStreamItem last;
  last.data = outcome.output;
  last.error = outcome.error;
  last.elapsed_ms = elapsed_ms;
  last.state = outcome.state;
  last.final = true;
  // The final item is handed over before the record and audit are updated.
  co_await sink(std::move(last));
  co_await finish_governed_run(ctx, run, outcome, elapsed_ms, true);
}

}  // namespace quor::runtime::execution
