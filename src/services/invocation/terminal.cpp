/*
 * Records how an invocation ended and builds the synchronous reply from it.
 * record_invocation_terminal writes the outcome into the stored record unless a cancellation got
 * there first, then publishes the idempotency entry, charges the node counters and the circuit
 * (only when not cancelled), publishes an event, wakes waiters and appends an audit entry.
 * complete_invocation runs that step and then moves the record into an InvokeResponse.
 * record_abandoned_invocation ends records whose call was unwound before this, with the same
 * publication steps but no node or circuit charge.
 */
#include "services/invocation/terminal.h"

#include <optional>
#include <utility>

#include "quor/v1/invoke.pb.h"
#include "runtime/audit.h"
#include "runtime/clock.h"
#include "services/admission/circuit_breaker.h"
#include "services/common/errors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_record.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

TerminalRecord new_terminal_record(const RuntimeContext& ctx, TerminalStart call) {
  TerminalRecord record;
  // Snapshot taken before `call` is moved and before any outcome is fed back, so the reply shows
  // the circuit as the call found it.
  record.circuit =
      admission::circuit_snapshot(*ctx.state, call.node_id, call.ability_name, call.function_name);
  record.call = std::move(call);
  return record;
}

void mark_terminal_failed(TerminalRecord& record, v1::Error error) {
  record.state = kInvocationFailed;
  record.result.clear();
  record.result_content_type = "application/json";
  record.error = std::move(error);
}

asio::awaitable<TerminalOutcome> record_invocation_terminal(const RuntimeContext& ctx,
                                                            TerminalRecord& record) {
  InvocationState& st = *ctx.state->invocation;
  const TerminalStart& call = record.call;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int64_t elapsed = saturating_sub(now, call.started_at_unix_ms);

  bool cancelled = false;
  std::optional<v1::Error> cancel_error;
  // A stored record already cancelled is left untouched, and its error is copied out so the
  // caller's record can adopt it.
  update_invocation(st, call.invocation_id, [&](InvocationRecord& stored) {
    if (stored.state == kInvocationCancelled) {
      cancelled = true;
      cancel_error = stored.error;
      return;
    }
    stored.state = record.state;
    stored.result = record.result;
    stored.result_content_type = record.result_content_type;
    stored.elapsed_ms = elapsed;
    stored.completed_at_unix_ms = now;
    stored.error = record.error;
  });
  // The caller's record is aligned with the stored cancellation, so the reply, the event and the
  // audit report it as cancelled rather than with the run's own result.
  if (cancelled) {
    record.state = kInvocationCancelled;
    record.result.clear();
    record.result_content_type = "application/json";
    record.error = std::move(cancel_error);
  }
  // Only completed counts as success; a cancelled record counts as not successful, so its event
  // and audit read as failed.
  const bool success = record.state == kInvocationCompleted;

  // Published even for a cancelled record, so a repeat of the same key answers with this
  // invocation.
  idempotency_index_insert(ctx, call.idempotency_key, call.invocation_id);
  if (!cancelled) {
    if (!call.node_id.empty()) {
      // A node no longer present in the control plane gets no counter update.
      ctx.state->control_plane->nodes.with_entry(call.node_id, [&](NodeRecord* node) {
        if (node == nullptr) return;
        ++(success ? node->invocation_successes : node->invocation_failures);
      });
    }
    if (success) {
      admission::circuit_record_success(ctx, call.node_id, call.ability_name, call.function_name);
    } else {
      admission::circuit_record_failure(ctx, call.node_id, call.ability_name, call.function_name);
    }
  }

  InvocationEvent event;
  event.invocation_id = call.invocation_id;
  // "failed" covers both failed and cancelled; the event's state tells them apart.
  event.event_type = success ? "completed" : "failed";
  event.state = record.state;
  event.node_id = call.node_id;
  event.reason = call.scheduling_reason;
  event.result = record.result;
  event.result_content_type = record.result_content_type;
  event.elapsed_ms = elapsed;
  event.error = record.error;
  event.timestamp_unix_ms = now;
  publish_invocation_event(st, std::move(event));
  notify_completion(st);

  // Named first: g++ 12 mishandles temporaries that own memory inside a co_await expression.
  std::string detail = record.detail_json.empty() ? std::string("{}") : record.detail_json;
  co_await audit_append(ctx, call.request_id, call.tenant_id, call.node_id,
                        success ? "invoke.completed" : "invoke.failed",
                        success ? "success" : "failure", std::move(detail));
  co_return TerminalOutcome{elapsed, success};
}

asio::awaitable<v1::InvokeResponse> complete_invocation(const RuntimeContext& ctx,
                                                        TerminalRecord record) {
  // Recorded first, so a cancellation that came in meanwhile is already in `record` when the reply
  // is built.
  const TerminalOutcome outcome = co_await record_invocation_terminal(ctx, record);
  v1::InvokeResponse reply;
  TerminalStart& call = record.call;
  *reply.mutable_header() = std::move(call.header);
  reply.set_state(record.state);
  reply.set_selected_node_id(std::move(call.node_id));
  reply.set_scheduling_reason(std::move(call.scheduling_reason));
  reply.set_result(std::move(record.result));
  reply.set_result_content_type(std::move(record.result_content_type));
  reply.set_elapsed_ms(outcome.elapsed_ms);
  // Sets the backpressure field present with its default values.
  reply.mutable_backpressure();
  *reply.mutable_circuit() = std::move(record.circuit);
  if (call.rate_limit) *reply.mutable_rate_limit() = std::move(*call.rate_limit);
  *reply.mutable_scheduling_score() = std::move(call.scheduling_score);
  reply.set_policy_decision_id(std::move(call.policy_decision_id));
  if (record.error) *reply.mutable_error() = std::move(*record.error);
  co_return reply;
}

v1::Error error_cancelled_by_caller() {
  return error_new("QUOR_CANCELLED", "cancelled by caller", false);
}

asio::awaitable<void> record_abandoned_invocation(const RuntimeContext& ctx,
                                                  const std::string& invocation_id) {
  InvocationState& st = *ctx.state->invocation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  std::optional<InvocationRecord> ended;
  // The check and the change happen in one update, so a terminal write that races with this one is
  // not overwritten.
  update_invocation(st, invocation_id, [&](InvocationRecord& stored) {
    // Completed and failed are final; a cancellation already stamped with its end is too.
    if (stored.state == kInvocationCompleted || stored.state == kInvocationFailed ||
        stored.completed_at_unix_ms > 0) {
      return;
    }
    stored.state = kInvocationCancelled;
    stored.result.clear();
    stored.result_content_type = "application/json";
    stored.error = error_cancelled_by_caller();
    stored.completed_at_unix_ms = now;
    // Elapsed time is measured from the record's creation, whereas the terminal path measures from
    // the call's start time.
    stored.elapsed_ms = saturating_sub(now, stored.created_at_unix_ms);
    ended = stored;
  });
  // Nothing changed, because the record had already ended: no event, wake-up or audit entry
  // follows.
  if (!ended) co_return;

  // Uses the key stored on the record, so a repeat of the key answers with this cancellation.
  idempotency_index_insert(ctx, ended->idempotency_slot_key, invocation_id);
  InvocationEvent event;
  event.invocation_id = invocation_id;
  // Announced as "failed" with the cancelled state, in the same way as the terminal path reports a
  // cancellation.
  event.event_type = "failed";
  event.state = kInvocationCancelled;
  event.node_id = ended->node_id;
  event.reason = ended->reason;
  event.result_content_type = ended->result_content_type;
  event.elapsed_ms = ended->elapsed_ms;
  event.error = ended->error;
  event.timestamp_unix_ms = now;
  publish_invocation_event(st, std::move(event));
  notify_completion(st);

  // Named first: g++ 12 mishandles temporaries that own memory inside a co_await expression.
  std::string detail = R"({"reason":"caller_gone"})";
  co_await audit_append(ctx, ended->request_id, ended->tenant_id, ended->node_id, "invoke.failed",
                        "failure", std::move(detail));
}

Status status_circuit_open() { return Status(StatusCode::UNAVAILABLE, "circuit open"); }

Status status_permission_denied(std::string message) {
  return Status(StatusCode::PERMISSION_DENIED, std::move(message));
}

Status decrypt_error_to_status(const v1::Error& error) {
  return Status(StatusCode::INVALID_ARGUMENT, error.message());
}

}  // namespace quor::runtime::invocation
