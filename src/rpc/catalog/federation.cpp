// The rows of quor.v1.Federation, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/federation.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> federation_rows() {
  constexpr std::string_view kService = "quor.v1.Federation";
  return {
      unary<v1::JoinFederationRequest, v1::JoinFederationResponse>(kService, "JoinFederation"),
      unary<v1::LeaveFederationRequest, v1::LeaveFederationResponse>(kService, "LeaveFederation"),
      unary<v1::FederationHeartbeatRequest, v1::FederationHeartbeatResponse>(kService,
                                                                             "FederationHeartbeat"),
      unary<v1::DispatchFederatedInvocationRequest, v1::DispatchFederatedInvocationResponse>(
          kService, "DispatchFederatedInvocation"),
      server_stream<v1::WatchFederatedInvocationsRequest, v1::FederatedInvocation>(
          kService, "WatchFederatedInvocations"),
      unary<v1::FederatedInvocationResultRequest, v1::FederatedInvocationResultResponse>(
          kService, "ReportInvocationResult"),
      unary<v1::ListFederatedNodesRequest, v1::ListFederatedNodesResponse>(kService,
                                                                           "ListFederatedNodes"),
  };
}

}  // namespace quor::runtime::rpc::catalog
