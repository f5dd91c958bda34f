// The rows of quor.v1.Federation, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/federation.pb.h"
#include "rpc/catalog/services.h"
#include "services/federation/federation.h"

namespace quor::runtime::rpc::catalog {

// Builds the 7 Federation rows, each wired to a handler from federation.h, with
// WatchFederatedInvocations as the only server stream. These are the last rows all_rows gathers,
// so they close Catalog::rows().
std::vector<MethodRow> federation_rows() {
  constexpr std::string_view kService = "quor.v1.Federation";
  // Two entries break the Request/Response naming. WatchFederatedInvocations streams bare
  // v1::FederatedInvocation messages. The method ReportInvocationResult uses the
  // FederatedInvocationResult message pair, so its method name cannot be read off its types.
  return {
      unary<v1::JoinFederationRequest, v1::JoinFederationResponse>(
          kService, "JoinFederation", federation::handle_join_federation),
      unary<v1::LeaveFederationRequest, v1::LeaveFederationResponse>(
          kService, "LeaveFederation", federation::handle_leave_federation),
      unary<v1::FederationHeartbeatRequest, v1::FederationHeartbeatResponse>(
          kService, "FederationHeartbeat", federation::handle_federation_heartbeat),
      unary<v1::DispatchFederatedInvocationRequest, v1::DispatchFederatedInvocationResponse>(
          kService, "DispatchFederatedInvocation",
          federation::handle_dispatch_federated_invocation),
      server_stream<v1::WatchFederatedInvocationsRequest, v1::FederatedInvocation>(
          kService, "WatchFederatedInvocations", federation::handle_watch_federated_invocations),
      unary<v1::FederatedInvocationResultRequest, v1::FederatedInvocationResultResponse>(
          kService, "ReportInvocationResult", federation::handle_report_invocation_result),
      unary<v1::ListFederatedNodesRequest, v1::ListFederatedNodesResponse>(
          kService, "ListFederatedNodes", federation::handle_list_federated_nodes),
  };
}

}  // namespace quor::runtime::rpc::catalog
