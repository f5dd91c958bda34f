#include "services/invocation/running_invocations.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <vector>

#include "services/common/errors.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_record.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

RunningInvocation::RunningInvocation(InvocationState& state, std::string invocation_id)
    : state_(&state),
      invocation_id_(std::move(invocation_id)),
      serial_(state.running_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  state_->running.insert_or_assign(invocation_id_, RunningSlot{serial_, token_});
}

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

asio::awaitable<std::optional<execution::NativeExecutionResult>> execute_unless_cancelled(
    const RuntimeContext& ctx, const RunningInvocation& running, std::string node_id,
    std::string ability_name, std::string function_name, std::string input) {
  using asio::experimental::awaitable_operators::operator||;
  execution::BindingResolution resolution =
      execution::resolve_execution_binding(*ctx.state, node_id, ability_name);
  if (std::holds_alternative<execution::Unbound>(resolution)) co_return execution::Unbound{};
  if (auto* error = std::get_if<execution::BindingError>(&resolution)) {
    co_return std::move(*error);
  }
  // Named first: g++ 12 mishandles temporaries that own memory inside a co_await expression.
  auto run = execution::execute_binding(
      ctx, std::move(node_id), std::move(ability_name), std::move(function_name), std::move(input),
      std::get<execution::ExecutionBinding>(std::move(resolution)));
  auto cancelled = running.token().wait();
  auto which = co_await (std::move(run) || std::move(cancelled));
  if (which.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(which));
}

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
    record.state = static_cast<std::int32_t>(ran.outcome.state);
    if (record.state == kInvocationCompleted && ran.outcome.output.empty()) {
      unbound();
    } else {
      record.result = std::move(ran.outcome.output);
      record.result_content_type = std::move(ran.content_type);
    }
    if (ran.outcome.error) record.error = std::move(ran.outcome.error);
  }
  return true;
}

bool cancel_running(InvocationState& state, const std::string& invocation_id) {
  const auto slot = state.running.get(invocation_id);
  if (!slot) return false;
  slot->token.cancel();
  return true;
}

void cancel_all_running(InvocationState& state, const v1::Error& error, std::int64_t now_unix_ms) {
  // Collected first: no registry lock is held while another is taken.
  std::vector<std::string> ids;
  state.running.for_each_read(
      [&](const std::string& id, const RunningSlot&) { ids.push_back(id); });
  for (const std::string& id : ids) {
    state.invocations.with_entry(id, [&](InvocationRecord* record) {
      if (record == nullptr || is_terminal_invocation_state(record->state)) return;
      record->state = kInvocationCancelled;
      record->error = error;
      record->completed_at_unix_ms = now_unix_ms;
    });
    cancel_running(state, id);
  }
  notify_completion(state);
}

}  // namespace quor::runtime::invocation
