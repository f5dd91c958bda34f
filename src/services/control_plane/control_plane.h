#pragma once
// The ControlPlane service: node registration, heartbeats, drain and quarantine, trust,
// deregistration, node queries, device overviews and the membership watch. Each operation is a
// plain coroutine over RuntimeState, so other services and tests can call it in-process.

#include <asio.hpp>

#include "quor/v1/control.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

asio::awaitable<Outcome<v1::RegisterNodeResponse>> handle_register_node(
    const RuntimeContext& ctx, v1::RegisterNodeRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::HeartbeatResponse>> handle_heartbeat(const RuntimeContext& ctx,
                                                                      v1::HeartbeatRequest request,
                                                                      OperationContext& call);

asio::awaitable<Outcome<v1::DrainNodeResponse>> handle_drain_node(const RuntimeContext& ctx,
                                                                       v1::DrainNodeRequest request,
                                                                       OperationContext& call);

asio::awaitable<Outcome<v1::UndrainNodeResponse>> handle_undrain_node(
    const RuntimeContext& ctx, v1::UndrainNodeRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::QuarantineNodeResponse>> handle_quarantine_node(
    const RuntimeContext& ctx, v1::QuarantineNodeRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::DeregisterNodeResponse>> handle_deregister_node(
    const RuntimeContext& ctx, v1::DeregisterNodeRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetNodeTrustResponse>> handle_get_node_trust(
    const RuntimeContext& ctx, v1::GetNodeTrustRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::SetNodeTrustResponse>> handle_set_node_trust(
    const RuntimeContext& ctx, v1::SetNodeTrustRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::ListNodesResponse>> handle_list_nodes(const RuntimeContext& ctx,
                                                                       v1::ListNodesRequest request,
                                                                       OperationContext& call);

asio::awaitable<Outcome<v1::GetNodeResponse>> handle_get_node(const RuntimeContext& ctx,
                                                                   v1::GetNodeRequest request,
                                                                   OperationContext& call);

asio::awaitable<Outcome<v1::ResolveNodeResponse>> handle_resolve_node(
    const RuntimeContext& ctx, v1::ResolveNodeRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetDeviceOverviewResponse>> handle_get_device_overview(
    const RuntimeContext& ctx, v1::GetDeviceOverviewRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::ListDeviceOverviewsResponse>> handle_list_device_overviews(
    const RuntimeContext& ctx, v1::ListDeviceOverviewsRequest request, OperationContext& call);

// Streams the caller's membership events from the moment of the call until the client goes
// away or the channel closes. A watcher that falls behind silently loses what was overwritten.
asio::awaitable<Status> handle_watch_membership(
    const RuntimeContext& ctx, v1::WatchMembershipRequest request, OperationContext& call,
    ServerSink<v1::WatchMembershipResponse>& sink);

}  // namespace quor::runtime::control_plane
