// Evaluate, Simulate and GetDecision.

#include "services/policy/policy_decisions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/request.h"
#include "services/policy/policy_evaluation.h"
#include "services/policy/policy_state.h"
#include "services/policy/policy_support.h"

namespace quor::runtime::policy {

namespace {

// Evaluate and Simulate alike: the caller's tenant, a registered node of that tenant, then a real
// evaluation. Nothing is evaluated when a check refuses; the refusal is then in `reply.error`.
template <typename Request, typename Reply>
std::optional<v1::PolicyDecision> evaluate_for_caller(const RuntimeContext& ctx,
                                                      const Request& request,
                                                      const OperationContext& call, Reply& reply) {
  // On refusal, open_call has put the error into reply, and nullopt tells the caller to return the
  // reply untouched.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) return std::nullopt;
  if (!request.node_id().empty()) {
    // A node missing from the registry passes. Only a registered node is checked against the
    // caller's envelope.
    if (const auto node_tenant = registered_node_tenant(*ctx.state, request.node_id())) {
      if (auto error = ensure_tenant_scope(*node_tenant, opening.envelope)) {
        // release() hands the heap-allocated error to the reply, which owns it from then on.
        reply.set_allocated_error(error.release());
        return std::nullopt;
      }
    }
  }
  // The trust level is taken as the request states it, and the node is passed through even when it
  // is unregistered.
  return evaluate_policy(ctx, opening.tenant, request.action(), request.node_id(),
                         request.ability_name(), request.node_trust_level());
}

void add_outcome(v1::PolicySimulateResponse& reply, std::string rule_id, std::string name,
                 std::string effect, std::string reason) {
  v1::PolicyRuleOutcome* step = reply.add_rule_outcomes();
  step->set_rule_id(std::move(rule_id));
  step->set_rule_name(std::move(name));
  step->set_effect(std::move(effect));
  step->set_reason(std::move(reason));
}

// "TRUST_LEVEL_TOO_LOW" -> "rule-trust-level-too-low".
std::string deny_rule_id(const std::string& reason) {
  // Each character is handled as unsigned char, so bytes above 127 are never negative in the
  // comparison.
  std::string id = "rule-" + reason;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) {
    // Only ASCII A to Z are lowered and '_' becomes '-', while other characters stay, so
    // "OVERRIDE_DENY" gives "rule-override-deny".
    return c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return id;
}

}  // namespace

asio::awaitable<Outcome<v1::PolicyEvaluateResponse>> handle_evaluate(
    const RuntimeContext& ctx, v1::PolicyEvaluateRequest request, OperationContext& call) {
  v1::PolicyEvaluateResponse reply;
  if (auto decision = evaluate_for_caller(ctx, request, call, reply)) {
    *reply.mutable_decision() = std::move(*decision);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::PolicySimulateResponse>> handle_simulate(
    const RuntimeContext& ctx, v1::PolicySimulateRequest request, OperationContext& call) {
  v1::PolicySimulateResponse reply;
  auto decision = evaluate_for_caller(ctx, request, call, reply);
  if (!decision) co_return std::move(reply);
  // The baseline allow step is added only for an allowed decision, and it comes before any deny
  // steps.
  if (decision->allowed()) {
    add_outcome(reply, "baseline-trust", "Baseline Trust Gate", "allow",
                "all policy checks passed");
  }
  // Deny steps follow, one per reason, in the decision's order.
  for (const std::string& reason : decision->reasons()) {
    add_outcome(reply, deny_rule_id(reason), "Policy Deny Rule", "deny", reason);
  }
  *reply.mutable_decision() = std::move(*decision);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetDecisionResponse>> handle_get_decision(
    const RuntimeContext& ctx, v1::GetDecisionRequest request, OperationContext& call) {
  const PolicyState& st = *ctx.state->policy;
  v1::GetDecisionResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  // get returns a copy, so moving its fields into the reply below leaves the logged decision
  // unchanged.
  std::optional<PolicyDecisionRecord> found = st.decisions.get(request.decision_id());
  if (!found) {
    *reply.mutable_error() = error_new("QUOR_DECISION_NOT_FOUND", "decision not found", false);
    co_return std::move(reply);
  }
  PolicyDecisionRecord& d = *found;
  // A decision about a node that has left the caller's tenant (or the registry) is not shown.
  const bool visible =
      d.tenant_id == opening.tenant &&
      (d.node_id.empty() || registered_node_tenant(*ctx.state, d.node_id) == opening.tenant);
  if (!visible) {
    *reply.mutable_error() = error_tenant_scope();
    co_return std::move(reply);
  }
  // The decision carries only the allowed flag, the id and the reasons; the rest of the record
  // goes into the reply's own fields.
  v1::PolicyDecision* decision = reply.mutable_decision();
  decision->set_allowed(d.allowed);
  decision->set_decision_id(std::move(d.decision_id));
  for (std::string& reason : d.reasons) decision->add_reasons(std::move(reason));
  reply.set_action(std::move(d.action));
  reply.set_node_id(std::move(d.node_id));
  reply.set_ability_name(std::move(d.ability_name));
  // The reply's evaluation time is the moment the decision was logged.
  reply.set_evaluated_at_unix_ms(d.decided_at_unix_ms);
  co_return std::move(reply);
}

}  // namespace quor::runtime::policy
