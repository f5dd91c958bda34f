// The Policy service of the real quor_runtime binary through typed gRPC calls: policies per
// tenant, an override that turns evaluations around until it is revoked, simulations, decisions
// read back, and the evaluation figures that GetSLOStatus reports.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/policy.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

// Each test starts its own runtime and registers acme-node for acme and globex-node for globex
// through ControlPlane, so evaluations name a node of a known tenant.
class PolicyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    policy_ = v1::Policy::NewStub(runtime_->channel());
    for (const auto& [tenant, node] : {std::pair{"acme", "acme-node"}, {"globex", "globex-node"}}) {
      v1::RegisterNodeRequest r;
      *r.mutable_envelope() = envelope(tenant);
      r.set_node_id(node);
      v1::RegisterNodeResponse reply;
      ASSERT_TRUE(v1::ControlPlane::NewStub(runtime_->channel())
                      ->RegisterNode(context().get(), r, &reply)
                      .ok());
      ASSERT_FALSE(reply.has_error()) << reply.error().message();
    }
  }

  // One unary Policy call as `tenant`; the call itself must succeed.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::Policy::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             const std::string& tenant, std::type_identity_t<std::function<void(Request&)>> fill) {
    // Request and Reply are deduced from the member pointer alone; type_identity_t keeps fill out
    // of deduction so a lambda can be passed.
    Request r;
    *r.mutable_envelope() = envelope(tenant);
    // The envelope is set first, so fill adds only the method's own fields.
    fill(r);
    Reply reply;
    const grpc::Status status = ((*policy_).*method)(context().get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // Refusals, such as another tenant's access, still arrive as OK calls with a "completed"
    // header and a code in reply.error(); tests below rely on this.
    EXPECT_EQ(reply.header().status(), "completed");
    return reply;
  }

  // Evaluates on the "camera" ability, the one the override below names.
  v1::PolicyEvaluateResponse evaluate(const std::string& tenant, const std::string& action,
                                      const std::string& node, int trust) {
    return call(&v1::Policy::Stub::Evaluate, tenant, [&](v1::PolicyEvaluateRequest& r) {
      r.set_action(action);
      r.set_node_id(node);
      r.set_ability_name("camera");
      r.set_node_trust_level(trust);
    });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Policy::Stub> policy_;
};

TEST_F(PolicyE2e, PoliciesAreKeptPerTenant) {
  const auto created =
      call(&v1::Policy::Stub::CreatePolicy, "acme", [](v1::CreatePolicyRequest& r) {
        r.set_name("baseline");
        auto* rule = r.add_rules();
        rule->set_rule_id("r1");
        rule->set_effect("deny");
        rule->set_priority(3);
      });
  ASSERT_FALSE(created.has_error());
  const std::string id = created.policy_id();

  // An update with only the id set; the read that follows expects the name kept and no rules left.
  const auto updated = call(&v1::Policy::Stub::UpdatePolicy, "acme",
                            [&](v1::UpdatePolicyRequest& r) { r.set_policy_id(id); });
  EXPECT_FALSE(updated.has_error());
  const auto got = call(&v1::Policy::Stub::GetPolicy, "acme",
                        [&](v1::GetPolicyRequest& r) { r.set_policy_id(id); });
  EXPECT_EQ(got.policy().name(), "baseline");
  EXPECT_EQ(got.policy().rules_size(), 0);

  // globex can neither read acme's policy by id nor see it listed, while acme lists its one
  // policy.
  const auto foreign = call(&v1::Policy::Stub::GetPolicy, "globex",
                            [&](v1::GetPolicyRequest& r) { r.set_policy_id(id); });
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_FALSE(foreign.has_policy());
  const auto listed = call(&v1::Policy::Stub::ListPolicies, "globex",
                           [](v1::ListPoliciesRequest& r) { r.set_limit(0); });
  EXPECT_EQ(listed.policies_size(), 0);
  EXPECT_EQ(call(&v1::Policy::Stub::ListPolicies, "acme", [](v1::ListPoliciesRequest&) {})
                .policies_size(),
            1);
}

TEST_F(PolicyE2e, OverridesEvaluationsAndDecisions) {
  // Without an override, invoking on acme-node at trust 3 is allowed.
  EXPECT_TRUE(evaluate("acme", "invoke", "acme-node", 3).decision().allowed());

  // A deny override for this action, node and ability, lasting 600 s, long enough to hold for the
  // whole test.
  const auto created =
      call(&v1::Policy::Stub::CreateOverride, "acme", [](v1::CreateOverrideRequest& r) {
        r.set_action("invoke");
        r.set_node_id("acme-node");
        r.set_ability_name("camera");
        r.set_effect("deny");
        r.set_expires_in_seconds(600);
      });
  ASSERT_FALSE(created.has_error());

  const auto simulated =
      call(&v1::Policy::Stub::Simulate, "acme", [](v1::PolicySimulateRequest& r) {
        r.set_action("invoke");
        r.set_node_id("acme-node");
        r.set_ability_name("camera");
        r.set_node_trust_level(3);
      });
  EXPECT_FALSE(simulated.decision().allowed());
  ASSERT_EQ(simulated.rule_outcomes_size(), 1);
  EXPECT_EQ(simulated.rule_outcomes(0).rule_id(), "rule-override-deny");
  EXPECT_EQ(simulated.rule_outcomes(0).effect(), "deny");

  // The simulated decision is stored under its id; the read-back keeps the denial, its
  // OVERRIDE_DENY reason and the node, but no rule outcomes.
  const std::string decision_id = simulated.decision().decision_id();
  const auto read = call(&v1::Policy::Stub::GetDecision, "acme",
                         [&](v1::GetDecisionRequest& r) { r.set_decision_id(decision_id); });
  EXPECT_FALSE(read.decision().allowed());
  ASSERT_EQ(read.decision().reasons_size(), 1);
  EXPECT_EQ(read.decision().reasons(0), "OVERRIDE_DENY");
  EXPECT_EQ(read.node_id(), "acme-node");
  EXPECT_EQ(read.rule_outcomes_size(), 0);
  EXPECT_EQ(call(&v1::Policy::Stub::GetDecision, "globex",
                 [&](v1::GetDecisionRequest& r) { r.set_decision_id(decision_id); })
                .error()
                .code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");

  // Another tenant can neither revoke the override nor evaluate on this tenant's node.
  EXPECT_EQ(call(&v1::Policy::Stub::RevokeOverride, "globex",
                 [&](v1::RevokeOverrideRequest& r) { r.set_override_id(created.override_id()); })
                .error()
                .code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");
  // globex evaluating on acme's node is refused, and the error's context names the node's tenant.
  const auto foreign = evaluate("globex", "invoke", "acme-node", 3);
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.error().context().at("resource_tenant_id"), "acme");

  // Once acme revokes its override, the same evaluation is allowed again.
  EXPECT_FALSE(call(&v1::Policy::Stub::RevokeOverride, "acme", [&](v1::RevokeOverrideRequest& r) {
                 r.set_override_id(created.override_id());
               }).has_error());
  EXPECT_TRUE(evaluate("acme", "invoke", "acme-node", 3).decision().allowed());
}

TEST_F(PolicyE2e, ServiceLevelsReportTheTenantsEvaluations) {
  auto observe = v1::Observe::NewStub(runtime_->channel());
  // Reads policy_cache_hit_ratio from GetSLOStatus for one tenant; without it the test fails and
  // -1 is returned.
  auto hit_ratio = [&](const std::string& tenant) {
    v1::GetSloStatusRequest r;
    *r.mutable_envelope() = envelope(tenant);
    v1::GetSloStatusResponse reply;
    EXPECT_TRUE(observe->GetSLOStatus(context().get(), r, &reply).ok());
    for (const auto& objective : reply.objectives()) {
      if (objective.name() == "policy_cache_hit_ratio") return objective.value();
    }
    ADD_FAILURE() << "no policy_cache_hit_ratio";
    return -1.0;
  };
  // A single evaluation is a miss; a tenant without evaluations has nothing to miss.
  evaluate("acme", "install", "acme-node", 2);
  // The ratio is per tenant: acme's miss leaves globex at 1.0.
  EXPECT_EQ(hit_ratio("acme"), 0.0);
  EXPECT_EQ(hit_ratio("globex"), 1.0);
}

}  // namespace
}  // namespace quor::testing
