/*
 * Keeps a registry of running executions keyed by invocation id, each entry holding a serial and a
 * cancellation token. A RunningInvocation adds its entry on construction and removes only that
 * entry on destruction. Cancellation paths find the token through the registry and fire it.
 * execute_unless_cancelled races the execution against that token. A separate one-way stopping
 * token refuses new starts and, in acquire_turn, also races queued semaphore waits.
 */
#include "services/invocation/running_invocations.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_record.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

// Serials start at 1 and grow with each registration. insert_or_assign replaces any earlier entry
// under the same id with this one.
RunningInvocation::RunningInvocation(InvocationState& state, std::string invocation_id)
    : state_(&state),
      invocation_id_(std::move(invocation_id)),
      serial_(state.running_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  state_->running.insert_or_assign(invocation_id_, RunningSlot{serial_, token_});
}

// The moved-from object ends with a null state, so its destructor removes nothing.
RunningInvocation::RunningInvocation(RunningInvocation&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      invocation_id_(std::move(other.invocation_id_)),
      serial_(other.serial_),
      token_(other.token_) {}

RunningInvocation::~RunningInvocation() {
  if (state_ == nullptr) return;
  // Only this registration's entry: a newer one under the same id stays.
  state_->running.erase_if(invocation_id_,
                           [&](const RunningSlot& slot) { return slot.serial == serial_; });
}

RunningInvocation register_running(InvocationState& state, std::string invocation_id) {
  return RunningInvocation(state, std::move(invocation_id));
}

RunningInvocation register_unrecorded_run(InvocationState& state) {
  // Never an invocation id ("inv-..."), so no record and no CancelInvocation reaches it.
  return RunningInvocation(state, new_hyphenated_id("run"));
}

asio::awaitable<std::optional<execution::NativeExecutionResult>> execute_unless_cancelled(
    const RuntimeContext& ctx, const RunningInvocation& running, std::string node_id,
    std::string ability_name, std::string function_name, std::string input) {
  using asio::experimental::awaitable_operators::operator||;
  InvocationState& st = *ctx.state->invocation;
  // Once stopping has fired, the binding is not resolved at all. The record is marked cancelled
  // and waiters are woken.
  if (st.stopping.is_cancelled()) {
    cancel_for_shutdown(st, running.invocation_id(), ctx.clock->now_unix_ms());
    notify_completion(st);
    co_return std::nullopt;
  }
  execution::BindingResolution resolution =
      execution::resolve_execution_binding(*ctx.state, node_id, ability_name);
  // Unbound and binding errors are returned as results, not as nullopt. Only a shutdown or a
  // cancel produces nullopt.
  if (std::holds_alternative<execution::Unbound>(resolution)) co_return execution::Unbound{};
  if (auto* error = std::get_if<execution::BindingError>(&resolution)) {
    co_return std::move(*error);
  }
  // Named first: g++ 12 mishandles temporaries that own memory inside a co_await expression.
  auto run = execution::execute_binding(
      ctx, std::move(node_id), std::move(ability_name), std::move(function_name), std::move(input),
      std::get<execution::ExecutionBinding>(std::move(resolution)));
  auto cancelled = running.token().wait();
  // Whichever finishes first wins and the other branch is cancelled. Index 0 means the execution
  // finished; any other index means the token fired.
  auto which = co_await (std::move(run) || std::move(cancelled));
  if (which.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(which));
}

// Returns false only for a binding error, which is recorded as a non-retryable failure. Unbound
// results, and completions with empty output, get the JSON unbound result instead.
bool take_execution_result(TerminalRecord& record, execution::NativeExecutionResult result) {
  const TerminalStart& call = record.call;
  auto unbound = [&] {
    record.result = execution::unbound_invocation_result(call.node_id, call.ability_name,
                                                         call.function_name, call.invocation_id);
    record.result_content_type = std::string(execution::kContentTypeJson);
  };
  if (std::holds_alternative<execution::Unbound>(result)) {
    unbound();
  } else if (auto* error = std::get_if<execution::BindingError>(&result)) {
    mark_terminal_failed(record, error_new(error->code, error->message, false));
    return false;
  } else {
    auto& ran = std::get<execution::Executed>(result);
    // The execution's own state is taken as is, so it may be failed or cancelled as well as
    // completed.
    record.state = static_cast<std::int32_t>(ran.outcome.state);
    if (record.state == kInvocationCompleted && ran.outcome.output.empty()) {
      unbound();
    } else {
      record.result = std::move(ran.outcome.output);
      record.result_content_type = std::move(ran.content_type);
    }
    // An error from the execution is kept whatever the state.
    if (ran.outcome.error) record.error = std::move(ran.outcome.error);
  }
  return true;
}

// Only fires the token. The entry stays until its RunningInvocation is destroyed. Returns false
// when the id is not registered.
bool cancel_running(InvocationState& state, const std::string& invocation_id) {
  const auto slot = state.running.get(invocation_id);
  if (!slot) return false;
  slot->token.cancel();
  return true;
}

namespace {

void mark_record_cancelled(InvocationState& state, const std::string& invocation_id,
                           const v1::Error& error, std::int64_t now_unix_ms) {
  state.invocations.with_entry(invocation_id, [&](InvocationRecord* record) {
    // A record already in a terminal state keeps its outcome. A cancel that arrives after
    // completion changes nothing.
    if (record == nullptr || is_terminal_invocation_state(record->state)) return;
    record->state = kInvocationCancelled;
    record->error = error;
    record->completed_at_unix_ms = now_unix_ms;
  });
}

}  // namespace

void cancel_all_running(InvocationState& state, const v1::Error& error, std::int64_t now_unix_ms) {
  // Collected first: no registry lock is held while another is taken.
  std::vector<std::string> ids;
  state.running.for_each_read(
      [&](const std::string& id, const RunningSlot&) { ids.push_back(id); });
  for (const std::string& id : ids) {
    // The record is marked before its token is cancelled, and waiters are notified once after the
    // loop.
    mark_record_cancelled(state, id, error, now_unix_ms);
    cancel_running(state, id);
  }
  notify_completion(state);
}

v1::Error error_runtime_shutting_down() {
  // Marked retryable.
  return error_new("QUOR_INVOCATION_CANCELLED", "invocation cancelled: runtime shutting down",
                   true);
}

// The stopping token is never reset. After this, acquire_turn and execute_unless_cancelled refuse
// every new start.
void stop_starting_executions(InvocationState& state) { state.stopping.cancel(); }

asio::awaitable<std::optional<sync::AsyncSemaphore::Permit>> acquire_turn(
    InvocationState& state, sync::AsyncSemaphore& semaphore) {
  using asio::experimental::awaitable_operators::operator||;
  if (state.stopping.is_cancelled()) co_return std::nullopt;
  // A free permit is taken without waiting. The race against stopping is set up only when the call
  // must queue.
  std::optional<sync::AsyncSemaphore::Permit> permit = semaphore.try_acquire();
  if (!permit) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto queued = semaphore.acquire();
    auto stopped = state.stopping.wait();
    auto which = co_await (std::move(queued) || std::move(stopped));
    if (which.index() != 0) co_return std::nullopt;
    permit = std::get<0>(std::move(which));
  }
  // A permit handed over in the same moment as the stop is given back.
  if (state.stopping.is_cancelled()) co_return std::nullopt;
  co_return permit;
}

asio::awaitable<std::optional<sync::AsyncSemaphore::Permit>> acquire_invoke_turn(
    const RuntimeContext& ctx, const std::string& invocation_id, sync::AsyncSemaphore& semaphore) {
  InvocationState& st = *ctx.state->invocation;
  std::optional<sync::AsyncSemaphore::Permit> permit = co_await acquire_turn(st, semaphore);
  // A refused turn is recorded as a shutdown cancellation, so the record does not stay admitted.
  if (!permit) cancel_for_shutdown(st, invocation_id, ctx.clock->now_unix_ms());
  co_return permit;
}

void cancel_for_shutdown(InvocationState& state, const std::string& invocation_id,
                         std::int64_t now_unix_ms) {
  mark_record_cancelled(state, invocation_id, error_runtime_shutting_down(), now_unix_ms);
}

}  // namespace quor::runtime::invocation
