/*
 * Runs the items of an InvokeBatch request one at a time inside the call and returns each item's
 * result in request order. handle_invoke_batch strips federation metadata, opens the call with the
 * tenant gate, applies one rate-limit check to the whole batch, then awaits run_batch_item for
 * each item. run_batch_item takes one item through target resolution, node placement, policy and
 * circuit breaker, then runs it through execute_unless_cancelled. fail_item or the execution
 * outcome turns every refusal or result into a BatchInvokeResult. Circuit breakers are charged per
 * item, except for a run the runtime's stop prevented or ended.
 */
#include "services/invocation/batch_invoke.h"

#include <string>
#include <utility>
#include <variant>

#include "runtime/clock.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/opening.h"
#include "services/control_plane/placement.h"
#include "services/execution/native_execution.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/running_invocations.h"
#include "services/invocation/target_resolution.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// A simulated failure reports this fixed duration: nothing ran.
constexpr std::int64_t kSimulatedElapsedMs = 4;

// Every refused or failed item leaves with state failed, a JSON content type and the given error.
// Fields set earlier, such as the item id and any selected node, stay as they are.
void fail_item(v1::BatchInvokeResult& result, v1::Error error) {
  result.set_state(kInvocationFailed);
  result.set_result_content_type(std::string(execution::kContentTypeJson));
  *result.mutable_error() = std::move(error);
}

// One item through its stages; every failure becomes the item's result.
asio::awaitable<v1::BatchInvokeResult> run_batch_item(const RuntimeContext& ctx,
                                                      const std::string& tenant,
                                                      std::int32_t priority,
                                                      const v1::BatchInvokeItem& item) {
  v1::BatchInvokeResult result;
  result.set_item_id(item.item_id());
  const v1::InvocationTarget& target = item.target();
  // Resolution is a variant: a ResolutionFailure ends the item here, otherwise the ExecutionTarget
  // is moved out below and supplies the node, ability and function names to place.
  Resolution resolution = resolve_invocation_target(ctx, target, item.function_name(), tenant);
  if (const auto* failure = std::get_if<ResolutionFailure>(&resolution)) {
    fail_item(result, resolution_error(*failure));
    co_return result;
  }
  ExecutionTarget resolved = std::get<ExecutionTarget>(std::move(resolution));

  // The placement request combines the resolved names with the item's own tags and minimum trust.
  // The strategy is the batch-wide priority taken from the envelope, so every item is placed with
  // the same priority.
  control_plane::PlacementRequest placement;
  placement.node_id = resolved.node_id;
  placement.tenant_id = tenant;
  placement.ability_name = resolved.ability_name;
  placement.function_name = resolved.function_name;
  placement.required_tags.assign(target.required_tags().begin(), target.required_tags().end());
  placement.min_trust_level = placement_min_trust(target.min_trust_level());
  placement.strategy = priority;
  std::optional<control_plane::PlacementDecision> decision =
      control_plane::select_node(*ctx.state, placement);
  // With no eligible node the item fails before any node id is set on its result.
  if (!decision) {
    fail_item(result, error_no_node_available());
    co_return result;
  }
  const std::string node_id = decision->node_id;
  result.set_selected_node_id(node_id);

  // Policy is judged against the chosen node's trust level, so the same item may be allowed on one
  // node and denied on another.
  const v1::PolicyDecision policy = policy::evaluate_policy(
      ctx, tenant, kActionInvoke, node_id, resolved.ability_name, decision->node.trust_level());
  if (!policy.allowed()) {
    fail_item(result, error_policy_denied());
    co_return result;
  }
  // A true answer from circuit_check refuses the item without running it and without charging the
  // breaker again.
  if (admission::circuit_check(ctx, node_id, resolved.ability_name, resolved.function_name)) {
    fail_item(result, error_circuit_open());
    co_return result;
  }
  // A simulated failure charges the circuit like a real one, so repeated simulated items can open
  // the breaker for that node, ability and function.
  if (simulated_failure_requested(item.metadata())) {
    admission::circuit_record_failure(ctx, node_id, resolved.ability_name, resolved.function_name);
    fail_item(result, error_simulated_failure());
    result.set_elapsed_ms(kSimulatedElapsedMs);
    co_return result;
  }

  // Timing starts after admission, so elapsed_ms covers only the run.
  const std::int64_t started = ctx.clock->now_unix_ms();
  // The run is registered without an invocation record and handed to execute_unless_cancelled,
  // which yields no value when the runtime's stop prevents or ends it.
  const RunningInvocation running = register_unrecorded_run(*ctx.state->invocation);
  auto run = execute_unless_cancelled(ctx, running, node_id, resolved.ability_name,
                                      resolved.function_name, item.arguments());
  std::optional<execution::NativeExecutionResult> ran = co_await std::move(run);
  result.set_elapsed_ms(saturating_sub(ctx.clock->now_unix_ms(), started));
  if (!ran) {
    // The runtime's stop kept it from running, or stopped it: its circuit is not charged.
    result.set_state(kInvocationCancelled);
    result.set_result_content_type(std::string(execution::kContentTypeJson));
    *result.mutable_error() = error_runtime_shutting_down();
    co_return result;
  }
  execution::NativeExecutionResult& executed = *ran;
  // An Unbound result counts as completed and as a circuit success, with a generated JSON result
  // naming the node, ability and function.
  if (std::holds_alternative<execution::Unbound>(executed)) {
    admission::circuit_record_success(ctx, node_id, resolved.ability_name, resolved.function_name);
    result.set_state(kInvocationCompleted);
    result.set_result(execution::unbound_invocation_result(node_id, resolved.ability_name,
                                                           resolved.function_name, ""));
    result.set_result_content_type(std::string(execution::kContentTypeJson));
  } else if (auto* invalid = std::get_if<execution::BindingError>(&executed)) {
    admission::circuit_record_failure(ctx, node_id, resolved.ability_name, resolved.function_name);
    fail_item(result, error_new(invalid->code, invalid->message, false));
  } else {
    auto& ran = std::get<execution::Executed>(executed);
    if (ran.outcome.state == execution::kOutcomeCompleted) {
      admission::circuit_record_success(ctx, node_id, resolved.ability_name,
                                        resolved.function_name);
    } else {
      admission::circuit_record_failure(ctx, node_id, resolved.ability_name,
                                        resolved.function_name);
    }
    result.set_state(static_cast<std::int32_t>(ran.outcome.state));
    result.set_result(std::move(ran.outcome.output));
    result.set_result_content_type(std::move(ran.content_type));
    if (ran.outcome.error) *result.mutable_error() = std::move(*ran.outcome.error);
  }
  co_return result;
}

}  // namespace

asio::awaitable<Outcome<v1::InvokeBatchResponse>> handle_invoke_batch(
    const RuntimeContext& ctx, v1::InvokeBatchRequest request, OperationContext& call) {
  // Federation metadata is removed from every item before the call is opened, so no stage below
  // sees it.
  for (v1::BatchInvokeItem& item : *request.mutable_items()) {
    remove_federation_metadata(*item.mutable_metadata());
  }
  v1::InvokeBatchResponse reply;
  Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // A refused opening returns reply as open_call left it.
  if (!opening.ok()) co_return reply;

  const std::int32_t priority = placement_priority(opening.envelope);
  // One rate-limit check covers the whole batch. Its info and total_count are filled before the
  // verdict, so a refused batch still reports them, with no results.
  const admission::RateDecision rate = admission::rate_limit_check(ctx, opening.envelope);
  *reply.mutable_rate_limit() = rate_limit_info(rate);
  reply.set_total_count(request.items_size());
  if (!rate.allowed) {
    *reply.mutable_error() = error_rate_limited();
    co_return reply;
  }
  // max_parallel is reported from effective_parallelism, while the loop below still awaits each
  // item before starting the next.
  reply.set_max_parallel(static_cast<std::int32_t>(
      effective_parallelism(request.max_parallel(), ctx.state->config.max_batch_parallel)));
  // Calling mutable_backpressure makes the field present with default values.
  reply.mutable_backpressure();

  std::int32_t succeeded = 0;
  for (const v1::BatchInvokeItem& item : request.items()) {
    v1::BatchInvokeResult result = co_await run_batch_item(ctx, opening.tenant, priority, item);
    if (result.state() == kInvocationCompleted) ++succeeded;
    *reply.add_results() = std::move(result);
  }
  reply.set_success_count(succeeded);
  // Any state other than completed, cancelled included, counts as a failure: 5 items with 3
  // completed, 1 cancelled and 1 failed give success 3 and failure 2.
  reply.set_failure_count(reply.results_size() - succeeded);
  co_return reply;
}

}  // namespace quor::runtime::invocation
