/*
 * Does the bookkeeping around one governed execution. start_governed_run stamps the start time, a
 * new invocation id and the node's tenant. admit_governed_run applies the rate limit and, unless
 * the caller checks it, the circuit breaker. insert_running_record stores a running invocation
 * record and returns a guard. finish_governed_run writes the outcome onto that record, feeds the
 * circuit breaker and appends an audit entry. The guard's destructor marks the record cancelled
 * only while it is still running, so a run dropped between insert and finish, such as by
 * destroying the coroutine, still ends in a terminal state.
 */
#include "services/execution/governed_execution.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/errors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/execution/command_execution.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

GovernedRun start_governed_run(const RuntimeContext& ctx, std::string node_id,
                               std::string capability, std::string function) {
  GovernedRun run;
  run.start_unix_ms = ctx.clock->now_unix_ms();
  // The id exists before admission, so a refused run can still be reported under it.
  run.invocation_id = new_hyphenated_id("inv");
  // An unknown node yields an empty tenant.
  run.tenant_id =
      ctx.state->control_plane->nodes.with_entry_read(node_id, [](const NodeRecord* record) {
        return record != nullptr ? node_record_tenant(*record) : std::string();
      });
  run.node_id = std::move(node_id);
  run.capability = std::move(capability);
  run.function = std::move(function);
  return run;
}

std::optional<v1::Error> admit_governed_run(const RuntimeContext& ctx, const GovernedRun& run,
                                            CircuitAdmission circuit) {
  const admission::RateDecision rate = admission::rate_limit_check(ctx, nullptr);
  if (!rate.allowed) {
    // Retryable, with the wait the limiter asked for carried in the message.
    return error_new(
        "QUOR_RATE_LIMITED",
        "native execution rate limited, retry_after_ms=" + std::to_string(rate.retry_after_ms),
        true);
  }
  // by_caller skips the circuit check here; the rate limit has already been applied either way.
  if (circuit == CircuitAdmission::by_caller) return std::nullopt;
  if (auto refused = admission::circuit_check(ctx, run.node_id, run.capability, run.function)) {
    return error_new("QUOR_CIRCUIT_OPEN", "circuit open for scope " + refused->scope(), true);
  }
  return std::nullopt;
}

RunningRecordGuard::RunningRecordGuard(const RuntimeContext& ctx, std::string invocation_id)
    : state_(ctx.state), clock_(ctx.clock), invocation_id_(std::move(invocation_id)) {}

// Runs whenever the guard is destroyed, including after finish_governed_run; by then the state is
// no longer running and the record is left alone.
RunningRecordGuard::~RunningRecordGuard() {
  const std::int64_t now = clock_->now_unix_ms();
  state_->invocation->invocations.with_entry(invocation_id_, [now](InvocationRecord* record) {
    // A record the sweeper removed, or one already given a final state, is not touched.
    if (record == nullptr || record->state != kInvocationRunning) return;
    record->state = kInvocationCancelled;
    record->completed_at_unix_ms = now;
    // Saturating, so a clock that went backwards cannot overflow the difference.
    record->elapsed_ms = saturating_sub(now, record->created_at_unix_ms);
    record->error = error_new("QUOR_CANCELLED", "execution cancelled before it finished", false);
  });
}

std::unique_ptr<RunningRecordGuard> insert_running_record(const RuntimeContext& ctx,
                                                          const GovernedRun& run,
                                                          std::string_view reason_prefix) {
  InvocationRecord record;
  record.invocation_id = run.invocation_id;
  // The request id reuses the invocation id.
  record.request_id = run.invocation_id;
  record.function_name = run.function;
  record.node_id = run.node_id;
  record.tenant_id = run.tenant_id;
  record.reason = std::string(reason_prefix) + run.capability;
  record.result_content_type = "application/json";
  record.created_at_unix_ms = run.start_unix_ms;
  record.state = kInvocationRunning;
  // insert_or_assign replaces any record already stored under this id.
  ctx.state->invocation->invocations.insert_or_assign(run.invocation_id, std::move(record));
  // The guard is created only after the insert, so it always refers to a record that was written.
  return std::make_unique<RunningRecordGuard>(ctx, run.invocation_id);
}

ExecutionOutcome binding_error_outcome(const GovernedRun& run, const BindingError& error) {
  ExecutionOutcome outcome;
  outcome.output = failure_result_json(run.node_id, run.capability, run.function, error.message);
  outcome.state = kOutcomeFailed;
  // Not retryable: the package stays missing until the install changes.
  outcome.error = error_new(error.code, error.message, false);
  return outcome;
}

std::int64_t governed_elapsed_ms(const RuntimeContext& ctx, const GovernedRun& run) {
  return saturating_sub(ctx.clock->now_unix_ms(), run.start_unix_ms);
}

asio::awaitable<void> finish_governed_run(const RuntimeContext& ctx, const GovernedRun& run,
                                          const ExecutionOutcome& outcome, std::int64_t elapsed_ms,
                                          bool streaming) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  // A record the sweeper removed meanwhile is not recreated.
  ctx.state->invocation->invocations.with_entry(run.invocation_id, [&](InvocationRecord* record) {
    if (record == nullptr) return;
    record->state = static_cast<std::int32_t>(outcome.state);
    record->result = outcome.output;
    record->elapsed_ms = elapsed_ms;
    record->completed_at_unix_ms = now;
    record->error = outcome.error;
  });
  // Only completed and failed outcomes feed the breaker; any other state leaves it unchanged.
  if (outcome.state == kOutcomeCompleted) {
    admission::circuit_record_success(ctx, run.node_id, run.capability, run.function);
  } else if (outcome.state == kOutcomeFailed) {
    admission::circuit_record_failure(ctx, run.node_id, run.capability, run.function);
  }
  nlohmann::json detail = {
      {"capability", run.capability}, {"elapsed_ms", elapsed_ms}, {"function", run.function}};
  // The streaming key appears only when true, and is absent otherwise.
  if (streaming) detail["streaming"] = true;
  // Any state other than completed is audited as "failure". The detail is dumped the same way as
  // the command results, replacing invalid UTF-8.
  co_await audit_append(ctx, run.invocation_id, run.tenant_id, run.node_id, "interop.invoke",
                        outcome.state == kOutcomeCompleted ? "success" : "failure",
                        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quor::runtime::execution
