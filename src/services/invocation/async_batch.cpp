/*
 * Admits each item of a batch through target resolution, placement, policy and the circuit, stores
 * an accepted record for it and starts one background task per item, then answers at once. All
 * tasks of one batch share a semaphore sized to the batch's parallelism, and each also takes a
 * permit of the runtime-wide invoke semaphore, so a batch runs no more items at a time than either
 * limit allows. Unlike the single async path, a batch result is neither sealed nor tied to an
 * idempotency key.
 */
#include "services/invocation/async_batch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/ids.h"
#include "runtime/sync/async_semaphore.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/background_spawn.h"
#include "services/common/opening.h"
#include "services/control_plane/placement.h"
#include "services/execution/native_execution.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/running_invocations.h"
#include "services/invocation/target_resolution.h"
#include "services/invocation/terminal.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

constexpr std::string_view kBatchReason = "batch_async";

// Owned by the background task. The arguments are moved out of the request, and the batch
// semaphore is shared, which keeps it alive until the last task of the batch ends.
struct BatchTask {
  TerminalStart start;
  std::string arguments;
  std::shared_ptr<sync::AsyncSemaphore> batch;
};

// The outcome of one execution as the batch records it: an executed result is kept as it is,
// even when empty.
void take_batch_execution(TerminalRecord& record, execution::NativeExecutionResult& result) {
  const TerminalStart& call = record.call;
  // An Unbound outcome gets the result that unbound_invocation_result builds from the call's node,
  // ability, function and invocation id; the state stays as new_terminal_record set it.
  if (std::get_if<execution::Unbound>(&result) != nullptr) {
    record.result = execution::unbound_invocation_result(call.node_id, call.ability_name,
                                                         call.function_name, call.invocation_id);
    return;
  }
  if (auto* failure = std::get_if<execution::BindingError>(&result)) {
    mark_terminal_failed(record, error_new(failure->code, failure->message, false));
    return;
  }
  // Past the two checks the code takes Executed as the remaining alternative. The outcome's state,
  // output, content type and error are moved in with no sealing step.
  auto& executed = *std::get_if<execution::Executed>(&result);
  record.state = static_cast<std::int32_t>(executed.outcome.state);
  record.result = std::move(executed.outcome.output);
  record.result_content_type = std::move(executed.content_type);
  record.error = std::move(executed.outcome.error);
}

asio::awaitable<void> batch_async_task(RuntimeContext ctx, BatchTask task) {
  InvocationState& st = *ctx.state->invocation;
  const std::string& id = task.start.invocation_id;
  // Registered before either permit is awaited, so the running entry exists for the whole life of
  // the task, including the time spent queued.
  RunningInvocation running = register_running(st, id);
  // The batch permit is taken first and held while waiting for the runtime's.
  const std::optional<sync::AsyncSemaphore::Permit> batch_permit =
      co_await acquire_invoke_turn(ctx, id, *task.batch);
  // Without a batch permit the runtime-wide permit is never requested and stays empty, which leads
  // to the shutdown branch below.
  std::optional<sync::AsyncSemaphore::Permit> permit;
  if (batch_permit) permit = co_await acquire_invoke_turn(ctx, id, *st.invoke_semaphore);
  TerminalRecord record = new_terminal_record(ctx, task.start);
  record.detail_json = R"({"mode":"batch_async"})";
  if (!permit) {
    // The runtime stopped before its turn came: its end is recorded as the cancellation that the
    // stop wrote on its record.
    mark_terminal_failed(record, error_runtime_shutting_down());
    co_await record_invocation_terminal(ctx, record);
    co_return;
  }

  bool cancelled = false;
  // Reads and writes the state in one callback. A record already cancelled keeps that state, and
  // the task ends without recording a terminal.
  update_invocation(st, id, [&](InvocationRecord& r) {
    cancelled = r.state == kInvocationCancelled;
    if (!cancelled) r.state = kInvocationRunning;
  });
  // Cancelled while it queued: it never runs.
  if (cancelled) co_return;

  auto run = execute_unless_cancelled(ctx, running, task.start.node_id, task.start.ability_name,
                                      task.start.function_name, std::move(task.arguments));
  // An empty result means the call was cancelled during execution; the record then fails with a
  // non-retryable QUOR_CANCELLED.
  std::optional<execution::NativeExecutionResult> ran = co_await std::move(run);
  if (ran) {
    take_batch_execution(record, *ran);
  } else {
    mark_terminal_failed(record, error_new("QUOR_CANCELLED", "cancelled by caller", false));
  }
  co_await record_invocation_terminal(ctx, record);
}

}  // namespace

// Compares in 64 bits. With cap 8, requested 0, -3 or 9 gives 8 and 4 gives 4. A cap of 0 gives 1,
// and a cap above INT32_MAX is cut to INT32_MAX.
std::int32_t effective_batch_parallelism(std::int32_t requested, std::uint32_t cap) {
  const std::int64_t limit = std::max<std::uint32_t>(cap, 1);
  return requested <= 0 || requested > limit
             ? static_cast<std::int32_t>(std::min<std::int64_t>(limit, INT32_MAX))
             : requested;
}

asio::awaitable<Outcome<v1::InvokeBatchAsyncResponse>> handle_invoke_batch_async(
    const RuntimeContext& ctx, v1::InvokeBatchAsyncRequest request, OperationContext& call) {
  InvocationState& st = *ctx.state->invocation;
  v1::InvokeBatchAsyncResponse reply;
  // The header status, the empty backpressure and max_parallel are set before the opening is
  // checked, so even a refused call reports them.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  reply.mutable_header()->set_status("accepted");
  reply.mutable_backpressure();
  const std::int32_t parallel =
      effective_batch_parallelism(request.max_parallel(), ctx.state->config.max_batch_parallel);
  reply.set_max_parallel(parallel);
  if (!opening.ok()) co_return std::move(reply);

  const v1::Envelope* envelope = opening.envelope;
  // Same rule as placement_priority: 1 to 5 is kept; anything else, or no envelope, gives 3.
  const std::int32_t priority =
      envelope != nullptr && envelope->priority() >= 1 && envelope->priority() <= 5
          ? envelope->priority()
          : 3;
  // One rate check covers the whole batch. Its figures go into the reply either way, and a refusal
  // returns before any item is added.
  const admission::RateDecision rate = admission::rate_limit_check(ctx, envelope);
  v1::RateLimitInfo& info = *reply.mutable_rate_limit();
  info.set_quota_remaining(rate.quota_remaining);
  info.set_quota_limit(rate.quota_limit);
  info.set_reset_at_unix_ms(rate.reset_at_unix_ms);
  info.set_retry_after_ms(rate.retry_after_ms);
  if (!rate.allowed) {
    *reply.mutable_error() =
        error_new("QUOR_RATE_LIMITED", "quota exhausted, retry after indicated delay", true);
    co_return std::move(reply);
  }

  auto batch = std::make_shared<sync::AsyncSemaphore>(static_cast<std::size_t>(parallel));
  const std::string& request_id = reply.header().request_id();
  const v1::InvocationTarget empty_target;
  for (v1::BatchInvokeItem& item : *request.mutable_items()) {
    v1::BatchInvokeAccepted& status = *reply.add_items();
    status.set_item_id(item.item_id());
    // Every item starts as failed with no invocation id. Each `continue` below leaves it so; only
    // full admission overwrites both.
    status.set_state(kInvocationFailed);
    const v1::InvocationTarget& target = item.has_target() ? item.target() : empty_target;
    auto resolved = resolve_invocation_target(ctx, target, item.function_name(), opening.tenant);
    if (!std::holds_alternative<ExecutionTarget>(resolved)) continue;
    const ExecutionTarget& resolution = std::get<ExecutionTarget>(resolved);
    control_plane::PlacementRequest placement{
        .node_id = resolution.node_id,
        .tenant_id = opening.tenant,
        .ability_name = resolution.ability_name,
        .function_name = resolution.function_name,
        .required_tags = {target.required_tags().begin(), target.required_tags().end()},
        .min_trust_level = target.min_trust_level() == 0 ? 2 : target.min_trust_level(),
        .strategy = priority};
    const std::optional<control_plane::PlacementDecision> placed =
        control_plane::select_node(*ctx.state, placement);
    if (!placed) continue;
    const v1::PolicyDecision decision =
        policy::evaluate_policy(ctx, opening.tenant, "invoke", placed->node_id,
                                resolution.ability_name, placed->node.trust_level());
    if (!decision.allowed()) continue;
    // A true result means the circuit refuses this node, ability and function scope.
    if (admission::circuit_check(ctx, placed->node_id, resolution.ability_name,
                                 resolution.function_name)) {
      continue;
    }

    const std::int64_t created = ctx.clock->now_unix_ms();
    InvocationRecord record;
    record.invocation_id = new_hyphenated_id("inv");
    record.state = kInvocationAccepted;
    record.created_at_unix_ms = created;
    record.request_id = request_id;
    record.function_name = resolution.function_name;
    record.node_id = placed->node_id;
    record.tenant_id = opening.tenant;
    record.reason = std::string(kBatchReason);
    record.result_content_type = std::string(execution::kContentTypeJson);
    status.set_invocation_id(record.invocation_id);
    status.set_state(kInvocationAccepted);

    BatchTask task;
    task.start = TerminalStart{.invocation_id = record.invocation_id,
                               .request_id = request_id,
                               .tenant_id = opening.tenant,
                               .node_id = placed->node_id,
                               .ability_name = resolution.ability_name,
                               .function_name = resolution.function_name,
                               .scheduling_reason = std::string(kBatchReason),
                               .started_at_unix_ms = created,
                               .header = reply.header()};
    // The request is held by value, so the arguments are moved into the task rather than copied.
    task.arguments = std::move(*item.mutable_arguments());
    task.batch = batch;
    // Inserted before spawning, so the task's state update finds the record.
    insert_invocation(st, std::move(record));
    spawn_background(ctx, batch_async_task(ctx, std::move(task)));
  }
  co_return std::move(reply);
}

}  // namespace quor::runtime::invocation
