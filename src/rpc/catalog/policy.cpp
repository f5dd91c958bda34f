// The rows of quor.v1.Policy, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/policy.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> policy_rows() {
  constexpr std::string_view kService = "quor.v1.Policy";
  return {
      unary<v1::PolicyEvaluateRequest, v1::PolicyEvaluateResponse>(kService, "Evaluate"),
      unary<v1::PolicySimulateRequest, v1::PolicySimulateResponse>(kService, "Simulate"),
      unary<v1::CreatePolicyRequest, v1::CreatePolicyResponse>(kService, "CreatePolicy"),
      unary<v1::UpdatePolicyRequest, v1::UpdatePolicyResponse>(kService, "UpdatePolicy"),
      unary<v1::GetPolicyRequest, v1::GetPolicyResponse>(kService, "GetPolicy"),
      unary<v1::ListPoliciesRequest, v1::ListPoliciesResponse>(kService, "ListPolicies"),
      unary<v1::CreateOverrideRequest, v1::CreateOverrideResponse>(kService, "CreateOverride"),
      unary<v1::RevokeOverrideRequest, v1::RevokeOverrideResponse>(kService, "RevokeOverride"),
      unary<v1::GetDecisionRequest, v1::GetDecisionResponse>(kService, "GetDecision"),
  };
}

}  // namespace quor::runtime::rpc::catalog
