#include "services/execution/interop_execution.h"

#include <utility>

#include "services/execution/command_execution.h"
#include "services/execution/governed_execution.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

asio::awaitable<InteropExecutionResult> execute_interop_call(const RuntimeContext& ctx,
                                                             std::string node_id,
                                                             std::string capability,
                                                             std::string function,
                                                             std::string input) {
  const GovernedRun run =
      start_governed_run(ctx, std::move(node_id), std::move(capability), std::move(function));
  InteropExecutionResult result;
  result.invocation_id = run.invocation_id;
  if (auto refusal = admit_governed_run(ctx, run)) {
    result.error = std::move(refusal);
    co_return result;
  }
  const auto running = insert_running_record(ctx, run, "native_layer=execution,capability=");

  ExecutionOutcome outcome;
  BindingResolution resolution = resolve_execution_binding(*ctx.state, run.node_id, run.capability);
  if (auto* error = std::get_if<BindingError>(&resolution)) {
    outcome = binding_error_outcome(run, *error);
  } else {
    std::optional<ExecutionBinding> binding;
    if (auto* bound = std::get_if<ExecutionBinding>(&resolution)) binding = std::move(*bound);
    outcome = co_await execute_capability_command(ctx, run.node_id, run.capability, run.function,
                                                  std::move(input), binding);
  }
  const std::int64_t elapsed_ms = governed_elapsed_ms(ctx, run);
  co_await finish_governed_run(ctx, run, outcome, elapsed_ms, false);

  result.output = std::move(outcome.output);
  result.elapsed_ms = elapsed_ms;
  result.state = outcome.state;
  result.error = std::move(outcome.error);
  co_return result;
}

}  // namespace quor::runtime::execution
