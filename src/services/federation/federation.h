#pragma once
// The Federation service's operations on the hub: membership (join, heartbeat, leave, node
// listing), federated dispatch, the invocation watch of a member and its result reports.

#include <asio/awaitable.hpp>

#include "quor/v1/federation.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace federation {

asio::awaitable<Outcome<v1::JoinFederationResponse>> handle_join_federation(
    const RuntimeContext& ctx, v1::JoinFederationRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::LeaveFederationResponse>> handle_leave_federation(
    const RuntimeContext& ctx, v1::LeaveFederationRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::FederationHeartbeatResponse>> handle_federation_heartbeat(
    const RuntimeContext& ctx, v1::FederationHeartbeatRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::DispatchFederatedInvocationResponse>>
handle_dispatch_federated_invocation(const RuntimeContext& ctx,
                                     v1::DispatchFederatedInvocationRequest request,
                                     OperationContext& call);

// Ends with a status only when the watch is refused; otherwise streams the invocations meant
// for the watching member until the member goes, falls behind or the hub shuts down.
asio::awaitable<Status> handle_watch_federated_invocations(
    const RuntimeContext& ctx, v1::WatchFederatedInvocationsRequest request, OperationContext& call,
    ServerSink<v1::FederatedInvocation>& sink);

asio::awaitable<Outcome<v1::FederatedInvocationResultResponse>> handle_report_invocation_result(
    const RuntimeContext& ctx, v1::FederatedInvocationResultRequest request,
    OperationContext& call);

asio::awaitable<Outcome<v1::ListFederatedNodesResponse>> handle_list_federated_nodes(
    const RuntimeContext& ctx, v1::ListFederatedNodesRequest request, OperationContext& call);

// The heartbeat reply carrying `header`: an error unless its status is "OK" or "completed",
// every other field empty.
v1::FederationHeartbeatResponse heartbeat_status_check(v1::ResponseHeader header);

}  // namespace federation
}  // namespace quor::runtime
