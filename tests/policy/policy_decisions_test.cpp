// Evaluate, Simulate and GetDecision in-process: real evaluations for the caller's tenant, the
// simulated checks, reading decisions back, and every refusal in its order.

#include "services/policy/policy_decisions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/policy/policy_admin.h"
#include "services/policy/policy_evaluation.h"
#include "services/policy/policy_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

namespace policy = runtime::policy;

// Runs the Evaluate, Simulate and GetDecision handlers against one fixture state in which node n1
// belongs to acme and node theirs to globex. One template builds both the evaluate and the
// simulate requests, and each is sent in a tenant envelope through call_unary, so the two handlers
// receive identical questions. Decisions made by either handler, and by a direct evaluate_policy
// call, go into the policy state's decision log. GetDecision reads them back after checking the
// caller's tenant and the tenant of the node the decision names.
constexpr std::int64_t kDecisionsNow = 1'700'000'000'000;

template <typename Request>
Request question(const std::string& action, const std::string& node, std::int32_t trust) {
  Request r;
  r.set_action(action);
  r.set_node_id(node);
  r.set_ability_name("cam");
  r.set_node_trust_level(trust);
  (*r.mutable_context())["ignored"] = "yes";
  return r;
}

class PolicyDecisions : public ::testing::Test {
 public:
  StateFixture f{{}, kDecisionsNow};

  // Registering both nodes before each test lets the refusal cases reach the node's tenant check.
  void SetUp() override {
    put_node(f.state(), {.id = "n1", .tenant = "acme"});
    put_node(f.state(), {.id = "theirs", .tenant = "globex"});
  }
  v1::PolicyEvaluateResponse evaluate(const std::string& tenant, const std::string& action,
                                      const std::string& node, std::int32_t trust) {
    return call_unary(
        f.ctx, policy::handle_evaluate,
        with_envelope(question<v1::PolicyEvaluateRequest>(action, node, trust), tenant));
  }
  v1::PolicySimulateResponse simulate(const std::string& tenant, const std::string& action,
                                      const std::string& node, std::int32_t trust) {
    return call_unary(
        f.ctx, policy::handle_simulate,
        with_envelope(question<v1::PolicySimulateRequest>(action, node, trust), tenant));
  }
  v1::GetDecisionResponse get_decision(const std::string& tenant, const std::string& id) {
    v1::GetDecisionRequest r;
    r.set_decision_id(id);
    return call_unary(f.ctx, policy::handle_get_decision, with_envelope(r, tenant));
  }
};

using Outcomes = std::vector<std::vector<std::string>>;

// Flattens each rule outcome into id, name, effect and reason, keeping the reply's order, so a
// whole list is compared in one expectation.
Outcomes outcomes_of(const v1::PolicySimulateResponse& reply) {
  Outcomes out;
  for (const auto& o : reply.rule_outcomes()) {
    out.push_back({o.rule_id(), o.rule_name(), o.effect(), o.reason()});
  }
  return out;
}

TEST_F(PolicyDecisions, EvaluateAnswersForTheCallersTenant) {
  const auto denied = evaluate("acme", "install", "n1", 4);
  EXPECT_EQ(denied.header().status(), "completed");
  EXPECT_FALSE(denied.has_error());
  EXPECT_FALSE(denied.decision().allowed());
  ASSERT_EQ(denied.decision().reasons_size(), 1);
  EXPECT_EQ(denied.decision().reasons(0), "TRUST_LEVEL_TOO_LOW");
  // Install needs trust 5: trust 4 is denied and trust 5 is allowed.
  EXPECT_TRUE(evaluate("acme", "install", "n1", 5).decision().allowed());
  // A node the registry does not hold is evaluated like any other text.
  EXPECT_TRUE(evaluate("acme", "admin", "gone", 4).decision().allowed());
  // The three evaluations above all count toward acme's figures, including the one on an
  // unregistered node.
  EXPECT_EQ(f.state().policy->policy_stats.get("acme").value()->evaluations.load(), 3u);
}

TEST_F(PolicyDecisions, SimulateListsTheDecidingChecks) {
  // With no check denying, the single outcome listed is the baseline allow.
  EXPECT_EQ(
      outcomes_of(simulate("acme", "invoke", "n1", 3)),
      (Outcomes{{"baseline-trust", "Baseline Trust Gate", "allow", "all policy checks passed"}}));
  // A denial lists only the denying rule, without the baseline outcome.
  EXPECT_EQ(
      outcomes_of(simulate("acme", "install", "n1", 2)),
      (Outcomes{{"rule-trust-level-too-low", "Policy Deny Rule", "deny", "TRUST_LEVEL_TOO_LOW"}}));

  v1::CreateOverrideRequest o;
  o.set_action("admin");
  o.set_node_id("n1");
  o.set_ability_name("cam");
  o.set_effect("deny");
  o.set_expires_in_seconds(60);
  call_unary(f.ctx, policy::handle_create_override, with_envelope(o, "acme"));
  // At trust 1, admin fails the admin trust rule and the deny override also matches, so both
  // outcomes are listed, the rule before the override.
  const auto both = simulate("acme", "admin", "n1", 1);
  EXPECT_FALSE(both.decision().allowed());
  EXPECT_EQ(outcomes_of(both),
            (Outcomes{{"rule-admin-scope-requires-elevated-trust", "Policy Deny Rule", "deny",
                       "ADMIN_SCOPE_REQUIRES_ELEVATED_TRUST"},
                      {"rule-override-deny", "Policy Deny Rule", "deny", "OVERRIDE_DENY"}}));
}

TEST_F(PolicyDecisions, DecisionsOfEveryEvaluationCanBeReadBack) {
  const std::string evaluated = evaluate("acme", "install", "n1", 1).decision().decision_id();
  // Moving the clock between decisions makes each decision's evaluated time distinct.
  f.clock->set(kDecisionsNow + 7);
  const std::string simulated = simulate("acme", "invoke", "", 3).decision().decision_id();
  // A direct evaluate_policy call also logs its decision, and the handler can read it back.
  const std::string invoked =
      policy::evaluate_policy(f.ctx, "acme", "invoke", "n1", "cam", 3).decision_id();

  const auto first = get_decision("acme", evaluated);
  ASSERT_FALSE(first.has_error()) << first.error().code();
  EXPECT_EQ(first.header().status(), "completed");
  EXPECT_EQ(first.decision().decision_id(), evaluated);
  EXPECT_FALSE(first.decision().allowed());
  ASSERT_EQ(first.decision().reasons_size(), 1);
  EXPECT_EQ(first.decision().reasons(0), "TRUST_LEVEL_TOO_LOW");
  EXPECT_EQ(first.action(), "install");
  EXPECT_EQ(first.node_id(), "n1");
  EXPECT_EQ(first.ability_name(), "cam");
  // The evaluated time is the clock at decision time, not at the time of reading.
  EXPECT_EQ(first.evaluated_at_unix_ms(), kDecisionsNow);

  const auto second = get_decision("acme", simulated);
  ASSERT_FALSE(second.has_error());
  EXPECT_TRUE(second.decision().allowed());
  // Reading back a simulated decision returns no rule outcomes.
  EXPECT_EQ(second.rule_outcomes_size(), 0);
  EXPECT_EQ(second.evaluated_at_unix_ms(), kDecisionsNow + 7);
  EXPECT_FALSE(get_decision("acme", invoked).has_error());
}

TEST_F(PolicyDecisions, RefusalsInTheirOrder) {
  // A decision on acme's node n1, used later to check reads across tenants and after the node is
  // moved or removed.
  const std::string on_n1 = evaluate("acme", "invoke", "n1", 3).decision().decision_id();
  // The log size before the refusals, used to show that refused calls store no decision.
  const std::size_t logged = f.state().policy->decisions.size();

  struct Refusal {
    std::string name;
    v1::Error error;
    std::string code;
    std::string message;
    std::map<std::string, std::string> context;
  };
  // Each error is produced while the vector is being built, in the order listed, before the loop
  // checks any of them.
  const std::vector<Refusal> refusals = {
      // The tenant is checked before the node: no tenant, no node lookup.
      {"evaluate_without_tenant",
       evaluate("", "invoke", "theirs", 3).error(),
       "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope",
       {}},
      {"simulate_invalid_tenant",
       simulate("bad tenant!", "invoke", "theirs", 3).error(),
       "QUOR_INVALID_TENANT",
       "tenant_id must not contain whitespace or control characters",
       {}},
      {"evaluate_other_tenants_node",
       evaluate(" acme ", "invoke", "theirs", 3).error(),
       "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch",
       {{"resource_tenant_id", "globex"}, {"caller_tenant_id", "acme"}}},
      {"simulate_other_tenants_node",
       simulate("acme", "invoke", "theirs", 3).error(),
       "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch",
       {{"resource_tenant_id", "globex"}, {"caller_tenant_id", "acme"}}},
      {"get_without_tenant",
       get_decision("", on_n1).error(),
       "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope",
       {}},
      {"get_unknown",
       get_decision("acme", "decision-none").error(),
       "QUOR_DECISION_NOT_FOUND",
       "decision not found",
       {}},
      {"get_other_tenants",
       get_decision("globex", on_n1).error(),
       "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch",
       {}},
  };
  // " acme " with surrounding spaces passes the tenant check as acme (the error context names
  // caller acme), while "bad tenant!" with an inner space is refused as invalid. Only the
  // node-scope refusals from evaluate and simulate carry context, and it names both tenants.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.error.code(), r.code) << r.name;
    EXPECT_EQ(r.error.message(), r.message) << r.name;
    EXPECT_FALSE(r.error.retryable()) << r.name;
    // The proto map is copied into a std::map so that the comparison does not depend on entry
    // order.
    EXPECT_EQ(
        (std::map<std::string, std::string>(r.error.context().begin(), r.error.context().end())),
        r.context)
        << r.name;
  }
  // Refused evaluations decide nothing.
  EXPECT_EQ(f.state().policy->decisions.size(), logged);

  // The node named by a decision must still be the caller's: moved to another tenant, or gone.
  put_node(f.state(), {.id = "n1", .tenant = "globex"});
  // Once n1 is reassigned to globex, acme is refused even its own earlier decision.
  EXPECT_EQ(get_decision("acme", on_n1).error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  f.state().control_plane->nodes.erase("n1");
  const auto gone = get_decision("acme", on_n1);
  // With the node erased, the refusal is the same tenant-scope error and no decision is returned.
  EXPECT_EQ(gone.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_FALSE(gone.has_decision());
}

}  // namespace
}  // namespace quor::testing
