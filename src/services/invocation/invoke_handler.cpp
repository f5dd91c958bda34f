// The Invoke admission pipeline. The stages run in a fixed order and the first refusal ends the
// call with a reply. A scope claimed at the idempotency stage is, on every later way out, either
// published (the admitted invocation, or the refusal recorded under it) or given back.

#include "services/invocation/invoke_handler.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "quor/console_logger.h"
#include "quor/v1/federation.pb.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/placement.h"
#include "services/federation/federation_state.h"
#include "services/identity/envelope_verification.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/fingerprint.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invoke_admitted.h"
#include "services/invocation/target_resolution.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// Log target used for the idempotency contention warning in this handler.
constexpr std::string_view kInvokeLogTarget = "quor_runtime::services::invocation::rpc_handlers";
// Upper bound on each wait in the replay loop. The record is re-read at least this often even when
// no completion is signalled.
constexpr std::chrono::milliseconds kPendingPoll{100};

// Every refusal goes through this. It marks the reply failed, drops any result, sets a JSON
// content type and attaches the error, keeping whatever header, rate limit or score was already
// set.
v1::InvokeResponse refused(v1::InvokeResponse reply, v1::Error error, std::string reason) {
  reply.set_state(kInvocationFailed);
  reply.set_scheduling_reason(std::move(reason));
  reply.clear_result();
  reply.set_result_content_type("application/json");
  *reply.mutable_error() = std::move(error);
  return reply;
}

// Builds the reply from a stored terminal record for a retried key. A record reason "strategy=x"
// becomes scheduling reason "idempotent_replay:strategy=x". The error is copied only when the
// record has one.
v1::InvokeResponse replayed(v1::InvokeResponse reply, const InvocationRecord& record) {
  reply.set_state(record.state);
  reply.set_selected_node_id(record.node_id);
  reply.set_scheduling_reason("idempotent_replay:" + record.reason);
  reply.set_result(record.result);
  reply.set_result_content_type(record.result_content_type);
  reply.set_elapsed_ms(record.elapsed_ms);
  if (record.error) *reply.mutable_error() = *record.error;
  return reply;
}

// Common shape for a local placement and a federated fallback. `federated` decides which run path
// step 13 takes.
struct Selection {
  std::string node_id;
  std::int32_t trust_level = 0;
  v1::SchedulingScore score;
  std::string scheduling_reason;
  bool federated = false;
};

// A node of another runtime, only for a target that names it and that no local node holds.
std::optional<Selection> federated_direct_fallback(const RuntimeState& st,
                                                   const v1::InvocationTarget& target,
                                                   const ExecutionTarget& resolved,
                                                   const std::string& tenant,
                                                   std::int32_t min_trust, std::int32_t priority) {
  // The fallback applies only when the target names a node and no local node of that id is known.
  if (target.node_id().empty() || st.control_plane->nodes.contains(target.node_id())) {
    return std::nullopt;
  }
  const auto entry = federation::lookup_node_record(*st.federation, target.node_id());
  if (!entry) return std::nullopt;
  const v1::NodeDescriptor& node = entry->node();
  // The remote node must belong to the caller's tenant, be in state 2 or 3, and meet the same
  // minimum trust as local placement.
  if (node.tenant_id() != tenant || (node.state() != 2 && node.state() != 3) ||
      node.trust_level() < min_trust) {
    return std::nullopt;
  }
  // A name counts as listed if the node descriptor carries it directly. Failing that, any ability
  // entry of the federation record can supply it: an ability by its ability_name, a function by
  // its function_names.
  auto listed = [&](const std::string& name, bool function) {
    const auto& names = function ? node.functions() : node.abilities();
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    return std::any_of(entry->abilities().begin(), entry->abilities().end(), [&](const auto& a) {
      if (!function) return a.ability_name() == name;
      return std::find(a.function_names().begin(), a.function_names().end(), name) !=
             a.function_names().end();
    });
  };
  if (!target.ability_name().empty() && !listed(target.ability_name(), false)) return std::nullopt;
  // The resolved function name is preferred; the target's own function name is used only when
  // resolution produced none.
  const std::string& function =
      resolved.function_name.empty() ? target.function_name() : resolved.function_name;
  if (!function.empty() && !listed(function, true)) return std::nullopt;

  // Scores are fixed, not measured. Only one candidate exists, so every component is 1.0 except
  // latency at 0.8.
  const std::string p = std::to_string(priority);
  Selection s;
  s.node_id = target.node_id();
  s.trust_level = node.trust_level();
  s.federated = true;
  s.scheduling_reason =
      "strategy=federated_direct,owner_runtime_id=" + entry->owner_runtime_id() + ",priority=" + p;
  s.score.set_node_id(s.node_id);
  s.score.set_reason("federated direct routing via " + entry->owner_runtime_id() +
                     ", priority=" + p);
  s.score.set_composite_score(1.0);
  s.score.set_load_score(1.0);
  s.score.set_trust_score(1.0);
  s.score.set_affinity_score(1.0);
  s.score.set_latency_score(0.8);
  return s;
}

}  // namespace

asio::awaitable<Outcome<v1::InvokeResponse>> handle_invoke(const RuntimeContext& ctx,
                                                           v1::InvokeRequest request,
                                                           OperationContext& call) {
  (void)call;
  InvocationState& st = *ctx.state->invocation;

  // 1. Federation keys are the runtimes' own; none reaches a later stage.
  const std::uint32_t hop_count = federation_hop_count(request.metadata());
  // The hop count is read on the line before this removal. Reordering them would always see no
  // federation keys, and the fingerprint at step 5 would then include them.
  remove_federation_metadata(*request.mutable_metadata());

  // 2. The header.
  const v1::Envelope* envelope = envelope_of(request);
  const v1::InvocationTarget* target = request.has_target() ? &request.target() : nullptr;
  v1::InvokeResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "completed");
  // The request id comes from the header built from the envelope. It tags every error and
  // rejection record below.
  const std::string request_id = reply.header().request_id();

  // 3. The signed envelope.
  auto verified =
      identity::verify_identity_envelope(ctx, envelope, request_id, target, request.function_name(),
                                         request.arguments(), request.metadata());
  if (!verified.ok()) {
    // This refusal and the next come before any idempotency claim, so there is nothing to release.
    co_return refused(std::move(reply), std::move(*verified.error), "tolvane_verification_failed");
  }

  // 4. The tenant.
  TenantResult tenant_check = require_envelope_tenant(envelope);
  if (!tenant_check.ok()) {
    co_return refused(std::move(reply), std::move(*tenant_check.error), "missing_tenant");
  }
  const std::string tenant = std::move(tenant_check.tenant);

  // 5. Idempotency scope and fingerprint.
  auto scope_or_status = require_tenant_for_idempotency(envelope);
  // Here the outcome is a bare Status rather than a refused reply.
  if (auto* status = std::get_if<Status>(&scope_or_status)) co_return std::move(*status);
  const std::string scope = std::move(std::get<std::string>(scope_or_status));
  // Computed after the federation keys were stripped, so a relayed copy and a direct call with the
  // same content fingerprint alike.
  const std::string fingerprint = invoke_fingerprint(request);

  // 6. The invocation id, or the earlier invocation of the same key.
  std::string invocation_id;
  if (scope.empty()) {
    invocation_id = new_hyphenated_id("inv");
  } else {
    // The acquire has three outcomes. SlotBusy means the slot could not be taken within the
    // budget. SlotClaimed means this call owns a new invocation id. SlotExisting means the key
    // already has a record.
    SlotResult slot = co_await acquire_idempotency_slot(ctx, scope, kIdempotencySlotBudget);
    if (auto* busy = std::get_if<SlotBusy>(&slot)) {
      QUOR_LOG_WARN(kInvokeLogTarget, "idempotency contention detected on invoke path",
                    {{"key_hash", security::sha256_hex(scope)}});
      // A busy slot that names an in-flight invocation is reported as awaiting publication; one
      // that names none is plain contention.
      const bool pending = !busy->inflight_invocation_id.empty();
      co_return refused(std::move(reply),
                        error_idempotency_slot_busy(request_id, scope, busy->inflight_invocation_id,
                                                    busy->waited_ms),
                        pending ? "idempotent_pending_publication" : "idempotency_slot_busy");
    }
    const std::string bound_id = std::holds_alternative<SlotClaimed>(slot)
                                     ? std::get<SlotClaimed>(slot).invocation_id
                                     : std::get<SlotExisting>(slot).record.invocation_id;
    // A returned value is the fingerprint already bound to the key, so it signals a different
    // request under the same key. Only a claim this call made is given back; an existing record's
    // key is left alone.
    if (auto expected = bind_idempotency_fingerprint(st, scope, bound_id, fingerprint)) {
      note_fingerprint_mismatch(st, scope, request_id, bound_id, *expected, fingerprint);
      if (std::holds_alternative<SlotClaimed>(slot)) release_idempotency_claim(st, scope, bound_id);
      co_return refused(std::move(reply),
                        error_idempotency_key_reused(request_id, scope, *expected, fingerprint),
                        "idempotency_request_mismatch");
    }
    if (auto* existing = std::get_if<SlotExisting>(&slot)) {
      // Maps this request id to the earlier invocation, so lookups by the retry's request id find
      // it.
      index_request(st, tenant, request_id, bound_id);
      InvocationRecord record = std::move(existing->record);
      // The wait follows the request timeout clamped to 1..300 seconds: 0 waits 1 s and 600 waits
      // 300 s.
      const std::int64_t wait_s = std::clamp<std::int64_t>(request.timeout_seconds(), 1, 300);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
      for (;;) {
        // The generation is sampled before the record is re-read and is then handed to the wait.
        const std::uint64_t seen = completion_generation(st);
        if (auto fresh = read_invocation(st, bound_id)) record = std::move(*fresh);
        if (is_terminal_invocation_state(record.state)) {
          co_return replayed(std::move(reply), record);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // When the deadline passes, the loop ends with a retryable in-progress refusal carrying
        // the last known record reason.
        if (left.count() <= 0) break;
        co_await wait_for_completion(st, seen, std::min(left, kPendingPoll));
      }
      co_return refused(std::move(reply),
                        error_new("QUOR_IDEMPOTENT_IN_PROGRESS",
                                  "existing idempotent invocation is still running", true),
                        "idempotent_pending:" + record.reason);
    }
    // Only a fresh claim reaches here, and its id becomes this invocation's id.
    invocation_id = bound_id;
  }

  // 7. The target.
  auto resolution =
      resolve_invocation_target(ctx, request.target(), request.function_name(), tenant);
  if (const auto* failure = std::get_if<ResolutionFailure>(&resolution)) {
    // A resolution failure gives the claim back instead of recording a rejection, so a retry with
    // the same key starts over.
    release_idempotency_claim(st, scope, invocation_id);
    co_return refused(std::move(reply), resolution_error(*failure), "target_resolution_failed");
  }
  const ExecutionTarget resolved = std::move(std::get<ExecutionTarget>(resolution));

  // Reason and error are filled in by `reject`, and node_id once placement has chosen a node.
  RejectedInvocation rejection{.request_id = request_id,
                               .invocation_id = invocation_id,
                               .function_name = resolved.function_name,
                               .tenant_id = tenant,
                               .scope_key = scope};
  // Refusals from here on are recorded under the key, so that a retry replays them.
  auto reject = [&](v1::Error error, std::string reason) {
    // Each use ends the coroutine, so `reply` is moved out at most once. The rejection is recorded
    // before the reply is built.
    rejection.reason = reason;
    rejection.error = error;
    record_rejected_invocation(ctx, rejection);
    return refused(std::move(reply), std::move(error), std::move(reason));
  };

  // 8. The rate limit.
  const admission::RateDecision rate = admission::rate_limit_check(ctx, envelope);
  // The rate info is copied into the reply before the decision is checked. A rate-limited reply
  // therefore still carries the quota and the retry-after delay.
  v1::RateLimitInfo rate_info;
  rate_info.set_quota_remaining(rate.quota_remaining);
  rate_info.set_quota_limit(rate.quota_limit);
  rate_info.set_reset_at_unix_ms(rate.reset_at_unix_ms);
  rate_info.set_retry_after_ms(rate.retry_after_ms);
  *reply.mutable_rate_limit() = rate_info;
  if (!rate.allowed) {
    co_return reject(
        error_new("QUOR_RATE_LIMITED", "quota exhausted, retry after indicated delay", true),
        "rate_limited");
  }

  // 9. Placement, with a node of another runtime as the fallback for a named node.
  const std::int32_t env_priority = envelope != nullptr ? envelope->priority() : 0;
  // An envelope priority outside 1..5, or no envelope, gives 3. For example, 0 or 7 becomes 3.
  const std::int32_t priority = env_priority >= 1 && env_priority <= 5 ? env_priority : 3;
  const v1::InvocationTarget& t =
      target != nullptr ? *target : v1::InvocationTarget::default_instance();
  // A minimum trust of 0 in the target means the default of 2.
  const std::int32_t min_trust = t.min_trust_level() == 0 ? 2 : t.min_trust_level();
  control_plane::PlacementRequest placement{
      .node_id = resolved.node_id,
      .tenant_id = tenant,
      .ability_name = resolved.ability_name,
      .function_name = resolved.function_name,
      .required_tags = {t.required_tags().begin(), t.required_tags().end()},
      .min_trust_level = min_trust,
      .strategy = priority};
  std::optional<Selection> selection;
  // Local placement is tried first. The federated fallback is consulted only when no local node is
  // selected.
  if (auto chosen = control_plane::select_node(*ctx.state, placement)) {
    selection = Selection{chosen->node_id, chosen->node.trust_level(), std::move(chosen->score),
                          std::move(chosen->scheduling_reason), false};
  } else {
    selection = federated_direct_fallback(*ctx.state, t, resolved, tenant, min_trust, priority);
  }
  if (!selection) {
    co_return reject(error_new("QUOR_NO_NODE_AVAILABLE", "no node available", true), "");
  }
  reply.set_selected_node_id(selection->node_id);
  *reply.mutable_scheduling_score() = selection->score;
  // Refusals from policy and circuit onward record the chosen node.
  rejection.node_id = selection->node_id;

  // 10. Policy.
  const v1::PolicyDecision decision = policy::evaluate_policy(
      ctx, tenant, "invoke", selection->node_id, resolved.ability_name, selection->trust_level);
  if (!decision.allowed()) {
    // A denial also carries the decision id and the circuit state for the chosen node and
    // capability, so the caller sees both.
    reply.set_policy_decision_id(decision.decision_id());
    *reply.mutable_circuit() = admission::circuit_snapshot(
        *ctx.state, selection->node_id, resolved.ability_name, resolved.function_name);
    co_return reject(error_new("QUOR_POLICY_DENIED", "invoke denied by policy decision", false),
                     "policy_denied");
  }

  // 11. The circuit breaker.
  if (auto open = admission::circuit_check(ctx, selection->node_id, resolved.ability_name,
                                           resolved.function_name)) {
    // The policy allowed the call, but its decision id is still reported alongside the open
    // circuit.
    reply.set_policy_decision_id(decision.decision_id());
    *reply.mutable_circuit() = std::move(*open);
    co_return reject(
        error_new("QUOR_CIRCUIT_OPEN", "circuit is open for node/capability scope", true),
        "circuit_open");
  }

  // 12. Admission.
  const std::int64_t started = ctx.clock->now_unix_ms();
  index_request(st, tenant, request_id, invocation_id);
  InvocationRecord record;
  record.invocation_id = invocation_id;
  record.request_id = request_id;
  record.function_name = resolved.function_name;
  record.node_id = selection->node_id;
  record.tenant_id = tenant;
  record.reason = selection->scheduling_reason;
  record.result_content_type = "application/json";
  record.idempotency_slot_key = scope;
  record.created_at_unix_ms = started;
  record.state = kInvocationAdmitted;
  // The record is inserted as admitted before the event is published, so anything reacting to the
  // event can already read it.
  insert_invocation(st, std::move(record));
  InvocationEvent event;
  event.invocation_id = invocation_id;
  event.event_type = "state_changed";
  event.state = kInvocationAdmitted;
  event.node_id = selection->node_id;
  event.reason = selection->scheduling_reason;
  event.timestamp_unix_ms = started;
  publish_invocation_event(st, std::move(event));

  // Carries everything the run and the terminal recording need. The header is copied from the
  // reply, so the final response keeps the same request id.
  AdmittedInvoke admitted;
  admitted.start = TerminalStart{.invocation_id = invocation_id,
                                 .request_id = request_id,
                                 .idempotency_key = scope,
                                 .tenant_id = tenant,
                                 .node_id = selection->node_id,
                                 .ability_name = resolved.ability_name,
                                 .function_name = resolved.function_name,
                                 .scheduling_reason = selection->scheduling_reason,
                                 .started_at_unix_ms = started,
                                 .header = reply.header(),
                                 .rate_limit = rate_info,
                                 .scheduling_score = selection->score,
                                 .policy_decision_id = decision.decision_id()};
  admitted.priority = priority;
  admitted.federated = selection->federated;
  admitted.hop_count = hop_count;
  // The request is moved last; nothing below reads it again.
  admitted.request = std::move(request);

  // 13. The run. A call unwound before its end was recorded (its caller went away and the call
  // was cancelled, its child killed) must not leave its record, and so its key, in progress.
  std::exception_ptr unwound;
  // Each path ends in co_return on success. Only an exception reaches the code after the catch.
  try {
    if (admitted.federated) {
      auto handed_off = run_federated_invoke(ctx, std::move(admitted));
      co_return co_await std::move(handed_off);
    }
    auto local = run_local_invoke(ctx, std::move(admitted));
    co_return co_await std::move(local);
  } catch (...) {
    // The exception is stored rather than handled here, because a co_await cannot appear inside a
    // catch handler.
    unwound = std::current_exception();
  }
  // A cancelled coroutine refuses every further co_await unless told otherwise.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Marks the invocation abandoned so its record, and so its idempotency key, do not stay in
  // progress.
  auto ending = record_abandoned_invocation(ctx, invocation_id);
  co_await std::move(ending);
  // Cancellation checks are turned back on before the stored exception is rethrown to the caller.
  co_await asio::this_coro::throw_if_cancelled(true);
  std::rethrow_exception(unwound);
}

}  // namespace quor::runtime::invocation
