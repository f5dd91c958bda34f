// The rows of quor.v1.Policy, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/policy.pb.h"
#include "rpc/catalog/services.h"
#include "services/policy/policy_admin.h"
#include "services/policy/policy_decisions.h"

namespace quor::runtime::rpc::catalog {

// Nine Policy rows, all unary and all wired, with handlers drawn from the policy admin and
// decision headers. Per handler.h, each handler returns an awaitable Outcome holding either its
// reply, with business failures in the reply's error field, or a grpc::Status that ends the call.
std::vector<MethodRow> policy_rows() {
  // A view of a string literal with static storage, so every row built from it can keep the name
  // past this call.
  constexpr std::string_view kService = "quor.v1.Policy";
  // Names are given literally: Evaluate and Simulate use the PolicyEvaluate and PolicySimulate
  // message types, so renaming a message type does not change the method name a row answers to.
  return {
      unary<v1::PolicyEvaluateRequest, v1::PolicyEvaluateResponse>(kService, "Evaluate",
                                                                   policy::handle_evaluate),
      unary<v1::PolicySimulateRequest, v1::PolicySimulateResponse>(kService, "Simulate",
                                                                   policy::handle_simulate),
      unary<v1::CreatePolicyRequest, v1::CreatePolicyResponse>(kService, "CreatePolicy",
                                                               policy::handle_create_policy),
      unary<v1::UpdatePolicyRequest, v1::UpdatePolicyResponse>(kService, "UpdatePolicy",
                                                               policy::handle_update_policy),
      unary<v1::GetPolicyRequest, v1::GetPolicyResponse>(kService, "GetPolicy",
                                                         policy::handle_get_policy),
      unary<v1::ListPoliciesRequest, v1::ListPoliciesResponse>(kService, "ListPolicies",
                                                               policy::handle_list_policies),
      unary<v1::CreateOverrideRequest, v1::CreateOverrideResponse>(kService, "CreateOverride",
                                                                   policy::handle_create_override),
      unary<v1::RevokeOverrideRequest, v1::RevokeOverrideResponse>(kService, "RevokeOverride",
                                                                   policy::handle_revoke_override),
      unary<v1::GetDecisionRequest, v1::GetDecisionResponse>(kService, "GetDecision",
                                                             policy::handle_get_decision),
  };
}

}  // namespace quor::runtime::rpc::catalog
