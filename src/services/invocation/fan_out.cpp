/*
 * Runs one ability function on several nodes of the caller's tenant concurrently and gathers their
 * results into one reply. handle_invoke_fan_out opens the call and resolves a target that names
 * only the ability. It picks nodes with select_fan_out_nodes and asks policy about each one.
 * Denied nodes get a result at once; each admitted node gets a task from start_task, and a shared
 * AsyncSemaphore caps how many run at a time. The tasks share a FanOutRun: each appends its result
 * and lowers pending under the mutex, then wakes the notifier the handler waits on.
 * CancelUnfinished ties the tasks' cancellation signals to the handler's lifetime.
 */
#include "services/invocation/fan_out.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/clock.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/notifier.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/execution/native_execution.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/running_invocations.h"
#include "services/invocation/target_resolution.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// The function that runs when the request names none.
constexpr std::string_view kDefaultFunction = "invoke";

// The node id and trust level are copied out of the registry record, so policy and the tasks work
// from these values after the registry read has returned.
struct FanOutNode {
  std::string node_id;
  std::int32_t trust_level = 0;
};

// What the handler shares with its tasks; the tasks may outlive a handler whose call ended.
struct FanOutRun {
  // Guards results and pending, which tasks update from their completion handlers while the
  // handler reads them.
  std::mutex mutex;
  // In the order the tasks finished.
  std::vector<v1::FanOutResult> results;
  // Counts the tasks not yet ended. It is set to the admitted count before any task starts, so the
  // wait cannot see zero too early.
  std::size_t pending = 0;
  // Woken after each task ends; the handler compares generations so it never misses a wake-up.
  sync::Notifier finished;
  // One per task: ending the call cancels every task still running.
  std::vector<std::shared_ptr<asio::cancellation_signal>> cancels;
};

// A node is placeable when it is owned by the tenant and its state takes work.
bool placeable(const NodeRecord& record, const std::string& tenant) {
  const std::int32_t state = record.node.state();
  return node_record_tenant(record) == tenant && node_state_takes_work(state);
}

// The named nodes in request order (a node named twice runs twice), or, without names, every
// placeable node of the tenant that carries `ability` (any node when it is empty).
std::vector<FanOutNode> select_fan_out_nodes(const RuntimeState& state,
                                             const v1::InvokeFanOutRequest& request,
                                             const std::string& tenant,
                                             const std::string& ability) {
  std::vector<FanOutNode> nodes;
  const auto& registry = state.control_plane->nodes;
  if (!request.targets().empty()) {
    for (const v1::FanOutTarget& target : request.targets()) {
      // Named targets with an empty node id are skipped, and named nodes that are unknown or not
      // placeable are dropped without a result: targets [a, "", b of another tenant, a] give [a,
      // a].
      if (target.node_id().empty()) continue;
      registry.with_entry_read(target.node_id(), [&](const NodeRecord* record) {
        if (record != nullptr && placeable(*record, tenant)) {
          nodes.push_back({record->node.node_id(), record->node.trust_level()});
        }
      });
    }
    return nodes;
  }
  // Without named targets the whole registry is scanned, and the nodes come in the order
  // for_each_read visits them.
  registry.for_each_read([&](const std::string& node_id, const NodeRecord& record) {
    if (!placeable(record, tenant)) return;
    const auto& abilities = record.node.abilities();
    if (!ability.empty() &&
        std::find(abilities.begin(), abilities.end(), ability) == abilities.end()) {
      return;
    }
    nodes.push_back({node_id, record.node.trust_level()});
  });
  return nodes;
}

// A target that the runtime's stop kept from running, or stopped.
v1::FanOutResult stopped_fan_out_result(const std::string& node_id, std::int64_t elapsed_ms) {
  v1::FanOutResult result;
  result.set_node_id(node_id);
  result.set_state(kInvocationCancelled);
  result.set_result_content_type(std::string(execution::kContentTypeJson));
  *result.mutable_error() = error_runtime_shutting_down();
  // Zero when the task never got a permit.
  result.set_elapsed_ms(elapsed_ms);
  return result;
}

// A policy refusal carries no elapsed time, since nothing ran.
v1::FanOutResult denied_result(const std::string& node_id) {
  v1::FanOutResult result;
  result.set_node_id(node_id);
  result.set_state(kInvocationFailed);
  result.set_result_content_type(std::string(execution::kContentTypeJson));
  *result.mutable_error() = error_policy_denied();
  return result;
}

// Takes its own copy of the context: it may outlive the call that started it.
asio::awaitable<v1::FanOutResult> fan_out_target_task(RuntimeContext ctx, std::string node_id,
                                                      std::string ability, std::string function,
                                                      std::string arguments,
                                                      std::shared_ptr<sync::AsyncSemaphore> limit) {
  InvocationState& st = *ctx.state->invocation;
  // The run is registered before the task queues for a permit. acquire_turn can therefore give up
  // without a permit when the runtime stops during the wait, and the task then reports cancelled
  // with zero elapsed time.
  const RunningInvocation running = register_unrecorded_run(st);
  // The permit lives until the coroutine returns, so no more tasks execute at once than the
  // semaphore's count; the others wait here.
  const std::optional<sync::AsyncSemaphore::Permit> permit = co_await acquire_turn(st, *limit);
  if (!permit) co_return stopped_fan_out_result(node_id, 0);
  // Timing starts once the permit is held, so time spent queued is not counted.
  const std::int64_t started = ctx.clock->now_unix_ms();
  auto run =
      execute_unless_cancelled(ctx, running, node_id, ability, function, std::move(arguments));
  std::optional<execution::NativeExecutionResult> ran = co_await std::move(run);
  if (!ran) {
    co_return stopped_fan_out_result(node_id, saturating_sub(ctx.clock->now_unix_ms(), started));
  }
  execution::NativeExecutionResult& executed = *ran;
  v1::FanOutResult result;
  result.set_node_id(node_id);
  // An Unbound result counts as completed and carries a generated JSON result.
  if (std::holds_alternative<execution::Unbound>(executed)) {
    result.set_state(kInvocationCompleted);
    result.set_result(execution::unbound_invocation_result(node_id, ability, function, ""));
    result.set_result_content_type(std::string(execution::kContentTypeJson));
  } else if (auto* invalid = std::get_if<execution::BindingError>(&executed)) {
    result.set_state(kInvocationFailed);
    result.set_result_content_type(std::string(execution::kContentTypeJson));
    *result.mutable_error() = error_new(invalid->code, invalid->message, false);
  } else {
    // The executed state is copied as it is; in the reply's totals only kInvocationCompleted
    // counts as a success.
    auto& ran = std::get<execution::Executed>(executed);
    result.set_state(static_cast<std::int32_t>(ran.outcome.state));
    result.set_result(std::move(ran.outcome.output));
    result.set_result_content_type(std::move(ran.content_type));
    if (ran.outcome.error) *result.mutable_error() = std::move(*ran.outcome.error);
  }
  result.set_elapsed_ms(saturating_sub(ctx.clock->now_unix_ms(), started));
  co_return result;
}

// Cancels the tasks still running when the handler leaves before they finished.
struct CancelUnfinished {
  std::shared_ptr<FanOutRun> run;
  // Runs whenever the handler's frame unwinds, including when the call ends while the handler
  // waits. Each task's completion handler holds its own reference to run, so FanOutRun outlives
  // the handler.
  ~CancelUnfinished() {
    for (auto& cancel : run->cancels) cancel->emit(asio::cancellation_type::terminal);
  }
};

void start_task(const asio::any_io_executor& executor, const std::shared_ptr<FanOutRun>& run,
                asio::awaitable<v1::FanOutResult> task) {
  // Each task gets its own signal. The completion lambda holds it alongside run, so both live as
  // long as the task.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  run->cancels.push_back(cancel);
  auto on_end = [run, cancel](std::exception_ptr failure, v1::FanOutResult result) {
    {
      std::lock_guard lock(run->mutex);
      // A task ends with an exception only when it was cancelled: nobody reads its result.
      if (!failure) run->results.push_back(std::move(result));
      --run->pending;
    }
    run->finished.notify_all();
  };
  // Binding the signal's slot to the completion token is what lets a terminal emit cancel this
  // spawned coroutine.
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(cancel->slot(), on_end));
}

bool all_finished(FanOutRun& run) {
  std::lock_guard lock(run.mutex);
  return run.pending == 0;
}

}  // namespace

asio::awaitable<Outcome<v1::InvokeFanOutResponse>> handle_invoke_fan_out(
    const RuntimeContext& ctx, v1::InvokeFanOutRequest request, OperationContext& call) {
  v1::InvokeFanOutResponse reply;
  // Parallelism is set on the reply before open_call, so even a refused call reports it.
  const std::uint32_t parallelism =
      effective_parallelism(request.max_parallel(), ctx.state->config.max_fan_out_parallel);
  reply.set_max_parallel(static_cast<std::int32_t>(parallelism));
  Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  const std::string function =
      request.function_name().empty() ? std::string(kDefaultFunction) : request.function_name();
  v1::InvocationTarget named;
  named.set_ability_name(request.ability_name());
  const Resolution resolution = resolve_invocation_target(ctx, named, function, opening.tenant);
  // A target naming only an ability always resolves.
  const auto* resolved = std::get_if<ExecutionTarget>(&resolution);
  if (resolved == nullptr) co_return reply;

  // Denied nodes are appended to the reply at once, so they come before every task result: nodes a
  // (denied), b and c give a first, then b and c in the order they finish.
  std::vector<FanOutNode> admitted;
  for (FanOutNode& node :
       select_fan_out_nodes(*ctx.state, request, opening.tenant, resolved->ability_name)) {
    const v1::PolicyDecision decision = policy::evaluate_policy(
        ctx, opening.tenant, kActionInvoke, node.node_id, resolved->ability_name, node.trust_level);
    if (decision.allowed()) {
      admitted.push_back(std::move(node));
    } else {
      *reply.add_results() = denied_result(node.node_id);
    }
  }

  if (!admitted.empty()) {
    auto run = std::make_shared<FanOutRun>();
    // pending is set before the first start_task, because tasks may end while others are still
    // being started.
    run->pending = admitted.size();
    const CancelUnfinished cancel_guard{run};
    // One semaphore, created with the call's parallelism, is shared by all the tasks of this call.
    auto limit = std::make_shared<sync::AsyncSemaphore>(parallelism);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    for (FanOutNode& node : admitted) {
      // Every task receives its own copy of the request's arguments.
      start_task(executor, run,
                 fan_out_target_task(ctx, std::move(node.node_id), resolved->ability_name,
                                     resolved->function_name, request.arguments(), limit));
    }
    while (true) {
      // The generation is read before pending is checked. A task that ends between the check and
      // the wait moves the generation past seen, so wait returns at once instead of losing that
      // wake-up.
      const std::uint64_t seen = run->finished.generation();
      if (all_finished(*run)) break;
      co_await run->finished.wait(seen);
    }
    // Every task has ended here, yet results is still read under the mutex so that the read is
    // ordered after the tasks' writes.
    std::lock_guard lock(run->mutex);
    for (v1::FanOutResult& result : run->results) *reply.add_results() = std::move(result);
  }

  std::int32_t succeeded = 0;
  // Totals include denied nodes: three nodes with one denied, one completed and one failed give
  // total 3, success 1 and failure 2.
  for (const v1::FanOutResult& result : reply.results()) {
    if (result.state() == kInvocationCompleted) ++succeeded;
  }
  reply.set_total_count(reply.results_size());
  reply.set_success_count(succeeded);
  reply.set_failure_count(reply.results_size() - succeeded);
  co_return reply;
}

}  // namespace quor::runtime::invocation
