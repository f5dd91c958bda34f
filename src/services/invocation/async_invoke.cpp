/*
 * Handles InvokeAsync in stages. The caller's envelope is verified, an optional idempotency key is
 * claimed or replayed, and the call passes the rate limit, placement, policy and circuit checks.
 * The arguments are then decrypted, an accepted record is stored, and a background task runs the
 * function while the reply returns at once. The key's slot, the invocation record and the request
 * index live in the shared invocation state, and the task later moves the same record to running
 * and then to its terminal state. Refusals before target resolution leave no record; later ones
 * are stored as rejected invocations.
 */
#include "services/invocation/async_invoke.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/security/payload_crypto.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/text.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/background_spawn.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/control_plane/placement.h"
#include "services/execution/native_execution.h"
#include "services/identity/envelope_verification.h"
#include "services/identity/session_keys.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/fingerprint.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/running_invocations.h"
#include "services/invocation/target_resolution.h"
#include "services/invocation/terminal.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

constexpr std::string_view kLogTarget = "quor_runtime::services::invocation::rpc_handlers";

// What the task needs of the accepted call; it owns its copy.
struct AsyncTask {
  TerminalStart start;
  std::string input;
  // For sealing the result when the request asked for it.
  std::optional<v1::Envelope> envelope;
  // Kept for the same sealing step; both stay empty when the request carried none.
  std::optional<v1::ContentEnvelope> content;
  bool simulate_failure = false;
};

// Reads the metadata directly: it trims Unicode whitespace, lowercases ASCII letters and accepts
// exactly 1, on, yes or true. So " True " counts and "enabled" does not.
bool simulate_failure(const v1::InvokeAsyncRequest& request) {
  const auto it = request.metadata().find("quor.simulate_failure");
  if (it == request.metadata().end()) return false;
  std::string value(trim_unicode(it->second));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

asio::awaitable<void> invoke_async_task(RuntimeContext ctx, AsyncTask task) {
  InvocationState& st = *ctx.state->invocation;
  const std::string& id = task.start.invocation_id;
  // Registered before the record says running, so a cancellation that sees state 4 always finds
  // the execution to stop.
  RunningInvocation running = register_running(st, id);
  // Waits for a runtime-wide invoke permit; an empty permit means the runtime stopped while this
  // task queued.
  const std::optional<sync::AsyncSemaphore::Permit> permit =
      co_await acquire_invoke_turn(ctx, id, *st.invoke_semaphore);
  if (!permit) {
    // The runtime stopped before its turn came: it never runs, and its end is recorded (and
    // audited) as the cancellation that the stop wrote on its record.
    TerminalRecord record = new_terminal_record(ctx, task.start);
    mark_terminal_failed(record, error_runtime_shutting_down());
    co_await record_invocation_terminal(ctx, record);
    co_return;
  }

  bool cancelled = false;
  // present is false when the record is no longer stored. The task still runs in that case, but no
  // running event is published.
  const bool present = update_invocation(st, id, [&](InvocationRecord& r) {
    cancelled = r.state == kInvocationCancelled;
    if (!cancelled) r.state = kInvocationRunning;
  });
  if (cancelled) {
    // Cancelled while it queued: it never runs, and its key answers with the cancellation.
    if (!task.start.idempotency_key.empty()) {
      idempotency_index_insert(ctx, task.start.idempotency_key, id);
    }
    co_return;
  }
  if (present) {
    InvocationEvent event;
    event.invocation_id = id;
    event.event_type = "running";
    event.state = kInvocationRunning;
    event.node_id = task.start.node_id;
    event.reason = task.start.scheduling_reason;
    event.timestamp_unix_ms = ctx.clock->now_unix_ms();
    publish_invocation_event(st, std::move(event));
  }

  TerminalRecord record = new_terminal_record(ctx, task.start);
  // A simulated failure never executes the function. The record fails as retryable, and
  // detail_json names the reason.
  if (task.simulate_failure) {
    mark_terminal_failed(record, error_new("QUOR_SIMULATED_FAILURE",
                                           "simulated failure for circuit-breaker testing", true));
    record.detail_json = R"({"reason":"simulated_failure"})";
  } else {
    auto run = execute_unless_cancelled(ctx, running, task.start.node_id, task.start.ability_name,
                                        task.start.function_name, std::move(task.input));
    std::optional<execution::NativeExecutionResult> ran = co_await std::move(run);
    if (ran) {
      take_execution_result(record, std::move(*ran));
      // A result is sealed when the call completed or left output, so a failure without output
      // skips sealing. If sealing fails, the record is marked failed with the sealing error.
      if (record.state == kInvocationCompleted || !record.result.empty()) {
        auto sealed = security::encrypt_response_payload(
            identity::session_key_lookup(ctx), std::move(record.result),
            task.envelope ? &*task.envelope : nullptr, task.content ? &*task.content : nullptr,
            std::move(record.result_content_type));
        if (!sealed.ok()) {
          mark_terminal_failed(record, std::move(*sealed.error));
        } else {
          record.result = std::move(sealed.value.payload);
          record.result_content_type = std::move(sealed.value.content_type);
        }
      }
    } else {
      // Cancelled while running: the child is gone and the record stays cancelled.
      mark_terminal_failed(record, error_new("QUOR_CANCELLED", "cancelled by caller", false));
    }
  }
  co_await record_invocation_terminal(ctx, record);
}

}  // namespace

// Sorts the callback states so their order does not matter: [3,1,2] and [1,2,3] both join as
// "1,2,3". Each part is followed by '|', and absent submessages pass as null. The arguments enter
// only as their SHA-256 hex, and the whole string is hashed again.
std::string invoke_async_fingerprint(const v1::InvokeAsyncRequest& r) {
  std::vector<std::int32_t> states(r.callback_on_states().begin(), r.callback_on_states().end());
  std::sort(states.begin(), states.end());
  std::string joined_states;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) joined_states += ',';
    joined_states += std::to_string(states[i]);
  }
  std::string text = "invoke_async|";
  for (const std::string& part :
       {r.function_name(), r.content_type(), std::to_string(r.timeout_seconds()), r.callback_url(),
        joined_states, target_fingerprint(r.has_target() ? &r.target() : nullptr),
        metadata_fingerprint(r.metadata()),
        payload_ref_fingerprint(r.has_payload_ref() ? &r.payload_ref() : nullptr),
        content_envelope_fingerprint(r.has_content_envelope() ? &r.content_envelope() : nullptr)}) {
    text += part;
    text += '|';
  }
  text += security::sha256_hex(r.arguments());
  return security::sha256_hex(text);
}

asio::awaitable<Outcome<v1::InvokeAsyncResponse>> handle_invoke_async(
    const RuntimeContext& ctx, v1::InvokeAsyncRequest request, OperationContext& call) {
  (void)call;
  InvocationState& st = *ctx.state->invocation;
  // Stripped before verification and before the fingerprint, so a client cannot supply a hop
  // count, and these keys take part in neither.
  remove_federation_metadata(*request.mutable_metadata());
  const v1::Envelope* envelope = envelope_of(request);
  v1::InvokeAsyncResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "accepted");
  reply.mutable_backpressure();
  const std::string request_id = reply.header().request_id();

  // Every early reply goes through this: state failed, the error and a reason. It moves the reply
  // out, so each path returns right after calling it.
  auto refuse = [&reply](v1::Error error, std::string_view reason) {
    reply.set_state(kInvocationFailed);
    *reply.mutable_error() = std::move(error);
    reply.set_scheduling_reason(std::string(reason));
    return std::move(reply);
  };

  const v1::InvocationTarget* target = request.has_target() ? &request.target() : nullptr;
  auto verified =
      identity::verify_identity_envelope(ctx, envelope, request_id, target, request.function_name(),
                                         request.arguments(), request.metadata());
  // Verification covers the request id, target, function, arguments and metadata. A failure
  // refuses before any key or record is touched.
  if (!verified.ok()) co_return refuse(std::move(*verified.error), "tolvane_verification_failed");

  TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) co_return refuse(std::move(*tenant.error), "missing_tenant");

  // Yields either a Status, which is returned unchanged as the call's outcome, or the key scope.
  // An empty scope means the call is not keyed and gets a fresh id.
  auto scope_or_status = require_tenant_for_idempotency(envelope);
  if (auto* status = std::get_if<Status>(&scope_or_status)) co_return std::move(*status);
  const std::string scope = std::get<std::string>(std::move(scope_or_status));

  std::string invocation_id;
  if (scope.empty()) {
    invocation_id = new_hyphenated_id("inv");
  } else {
    const std::string fingerprint = invoke_async_fingerprint(request);
    // Claims the key's slot within kIdempotencySlotBudget. Busy means another call holds it,
    // Existing means a stored record already answers the key, and Claimed hands this call a new
    // id.
    SlotResult slot = co_await acquire_idempotency_slot(ctx, scope, kIdempotencySlotBudget);
    if (auto* busy = std::get_if<SlotBusy>(&slot)) {
      // Only a hash of the key is logged. A non-blank in-flight id then picks
      // idempotent_pending_publication as the refusal reason.
      QUOR_LOG_WARN(kLogTarget, "idempotency contention detected on invoke_async path",
                    {{"key_hash", security::sha256_hex(scope)}});
      const bool pending = !trim_unicode(busy->inflight_invocation_id).empty();
      co_return refuse(error_idempotency_slot_busy(request_id, scope, busy->inflight_invocation_id,
                                                   busy->waited_ms),
                       pending ? "idempotent_pending_publication" : "idempotency_slot_busy");
    }
    const bool existing = std::holds_alternative<SlotExisting>(slot);
    invocation_id = existing ? std::get<SlotExisting>(slot).record.invocation_id
                             : std::get<SlotClaimed>(slot).invocation_id;
    // A returned value is the fingerprint already bound to the key, which differs from this
    // request's. The mismatch is noted, a claim made by this call is given back, and an existing
    // record is left alone.
    if (auto bound = bind_idempotency_fingerprint(st, scope, invocation_id, fingerprint)) {
      note_fingerprint_mismatch(st, scope, request_id, invocation_id, *bound, fingerprint);
      if (!existing) release_idempotency_claim(st, scope, invocation_id);
      co_return refuse(error_idempotency_key_reused(request_id, scope, *bound, fingerprint),
                       "idempotency_request_mismatch");
    }
    // Replay: the new request id is indexed to the existing invocation, and the reply mirrors its
    // stored state, node, reason and error. Nothing runs again.
    if (existing) {
      const InvocationRecord& found = std::get<SlotExisting>(slot).record;
      index_request(st, tenant.tenant, request_id, found.invocation_id);
      reply.set_invocation_id(found.invocation_id);
      reply.set_state(found.state);
      reply.set_selected_node_id(found.node_id);
      reply.set_scheduling_reason("idempotent_replay:" + found.reason);
      if (found.error) *reply.mutable_error() = *found.error;
      co_return std::move(reply);
    }
  }

  // From here on a keyed request owns its claim until the record exists: every refusal either
  // gives it back or stores the refusal under it.
  reply.set_invocation_id(scope.empty() ? std::string() : invocation_id);
  // From here a keyed request reports its id, while an unkeyed one reports it only once its record
  // is stored. A resolution failure gives the claim back and clears the id, since no record will
  // carry it.
  auto resolved =
      resolve_invocation_target(ctx, request.target(), request.function_name(), tenant.tenant);
  if (const auto* failure = std::get_if<ResolutionFailure>(&resolved)) {
    if (!scope.empty()) release_idempotency_claim(st, scope, invocation_id);
    reply.clear_invocation_id();
    co_return refuse(resolution_error(*failure), "target_resolution_failed");
  }
  const ExecutionTarget& resolution = std::get<ExecutionTarget>(resolved);

  // Refusals after the id is fixed: stored under the key (nothing without one).
  RejectedInvocation rejected{.request_id = request_id,
                              .invocation_id = invocation_id,
                              .function_name = resolution.function_name,
                              .tenant_id = tenant.tenant,
                              .scope_key = scope};
  // The error is copied into `rejected` before being moved into the reply. `rejected` itself is
  // moved, so a request calls this at most once.
  auto refuse_recorded = [&](v1::Error error, std::string_view reason) {
    rejected.reason = std::string(reason);
    rejected.error = error;
    record_rejected_invocation(ctx, std::move(rejected));
    return refuse(std::move(error), reason);
  };

  // The rate figures are set on the reply before the decision, so a refusal still tells the caller
  // when to retry.
  const admission::RateDecision rate = admission::rate_limit_check(ctx, envelope);
  *reply.mutable_rate_limit() = rate_limit_info(rate);
  if (!rate.allowed) {
    co_return refuse_recorded(
        error_new("QUOR_RATE_LIMITED", "quota exhausted, retry after indicated delay", true),
        "rate_limited");
  }

  control_plane::PlacementRequest placement{.node_id = resolution.node_id,
                                            .tenant_id = tenant.tenant,
                                            .ability_name = resolution.ability_name,
                                            .function_name = resolution.function_name,
                                            .strategy = placement_priority(envelope)};
  // Tags and a non-zero trust level come only from an explicit target; otherwise the placement
  // request keeps its own defaults.
  if (target != nullptr) {
    placement.required_tags.assign(target->required_tags().begin(), target->required_tags().end());
    if (target->min_trust_level() != 0) placement.min_trust_level = target->min_trust_level();
  }
  const std::optional<control_plane::PlacementDecision> placed =
      control_plane::select_node(*ctx.state, placement);
  if (!placed) {
    // When no node is found, the scheduling reason is left empty.
    co_return refuse_recorded(error_new("QUOR_NO_NODE_AVAILABLE", "no node available", true), "");
  }
  // Set only now, so policy and circuit refusals record the chosen node while earlier refusals
  // record none.
  rejected.node_id = placed->node_id;

  const v1::PolicyDecision decision =
      policy::evaluate_policy(ctx, tenant.tenant, "invoke", placed->node_id,
                              resolution.ability_name, placed->node.trust_level());
  if (!decision.allowed()) {
    co_return refuse_recorded(
        error_new("QUOR_POLICY_DENIED", "invoke denied by policy decision", false),
        "policy_denied");
  }
  if (admission::circuit_check(ctx, placed->node_id, resolution.ability_name,
                               resolution.function_name)) {
    co_return refuse_recorded(
        error_new("QUOR_CIRCUIT_OPEN", "circuit is open for node/capability scope", true),
        "circuit_open");
  }

  // The record is stored as accepted and indexed under the request id before the payload is
  // decrypted, so a decryption failure below is kept on a real record.
  const std::int64_t created = ctx.clock->now_unix_ms();
  InvocationRecord record;
  record.invocation_id = invocation_id;
  record.state = kInvocationAccepted;
  record.created_at_unix_ms = created;
  record.idempotency_slot_key = scope;
  record.request_id = request_id;
  record.function_name = resolution.function_name;
  record.node_id = placed->node_id;
  record.tenant_id = tenant.tenant;
  record.reason = placed->scheduling_reason;
  record.result_content_type = std::string(execution::kContentTypeJson);
  insert_invocation(st, std::move(record));
  index_request(st, tenant.tenant, request_id, invocation_id);
  reply.set_invocation_id(invocation_id);
  reply.set_selected_node_id(placed->node_id);

  const v1::ContentEnvelope* content =
      request.has_content_envelope() ? &request.content_envelope() : nullptr;
  auto input = security::decrypt_request_payload(identity::session_key_lookup(ctx),
                                                 request.arguments(), envelope, content);
  // On decryption failure the stored record becomes failed, with elapsed time measured from
  // creation; the subtraction saturates, so a clock step back cannot wrap. The key then answers
  // with that record, and no task is spawned.
  if (!input.ok()) {
    const std::int64_t now = ctx.clock->now_unix_ms();
    update_invocation(st, invocation_id, [&](InvocationRecord& r) {
      r.state = kInvocationFailed;
      r.result.clear();
      r.error = *input.error;
      r.completed_at_unix_ms = now;
      r.elapsed_ms = saturating_sub(now, r.created_at_unix_ms);
    });
    if (!scope.empty()) idempotency_index_insert(ctx, scope, invocation_id);
    co_return refuse(std::move(*input.error), "invalid_encrypted_payload");
  }

  // The task gets its own copies of what it needs. The start fields also carry the reply header,
  // rate figures, score and policy decision for the terminal record.
  AsyncTask task;
  task.start = TerminalStart{.invocation_id = invocation_id,
                             .request_id = request_id,
                             .idempotency_key = scope,
                             .tenant_id = tenant.tenant,
                             .node_id = placed->node_id,
                             .ability_name = resolution.ability_name,
                             .function_name = resolution.function_name,
                             .scheduling_reason = placed->scheduling_reason,
                             .started_at_unix_ms = created,
                             .header = reply.header(),
                             .rate_limit = reply.rate_limit(),
                             .scheduling_score = placed->score,
                             .policy_decision_id = decision.decision_id()};
  task.input = std::move(input.value);
  if (envelope != nullptr) task.envelope = *envelope;
  if (content != nullptr) task.content = *content;
  // Read from metadata already stripped of federation keys.
  task.simulate_failure = simulate_failure(request);
  // Spawned only after the record exists, so the task's state update finds it unless the record
  // was removed meanwhile.
  spawn_background(ctx, invoke_async_task(ctx, std::move(task)));

  // The reply reports acceptance only; the result is reached later through the stored record.
  reply.set_state(kInvocationAccepted);
  reply.set_scheduling_reason(placed->scheduling_reason);
  *reply.mutable_scheduling_score() = placed->score;
  reply.set_policy_decision_id(decision.decision_id());
  co_return std::move(reply);
}

}  // namespace quor::runtime::invocation
