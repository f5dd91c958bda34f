#pragma once
// The StateSync service: one picture of a tenant's world, the state-change watch that keeps it
// current, and focused inventories of nodes, capabilities and executions. Operations only read
// the registries.

#include <asio.hpp>

#include "quor/v1/state_sync.pb.h"
#include "rpc/call_context.h"
#include "rpc/handler.h"
#include "state/runtime_state.h"

namespace quor::runtime::state_sync {

asio::awaitable<rpc::Outcome<v1::GetWorldSnapshotResponse>> handle_get_world_snapshot(
    const RuntimeContext& ctx, v1::GetWorldSnapshotRequest request, rpc::CallContext& call);

// Streams the caller's state changes published from the moment of the call; a watcher that
// falls behind silently loses what the channel overwrote.
asio::awaitable<grpc::Status> handle_watch_state_changes(
    const RuntimeContext& ctx, v1::WatchStateChangesRequest request, rpc::CallContext& call,
    rpc::ServerSink<v1::WatchStateChangesResponse>& sink);

asio::awaitable<rpc::Outcome<v1::GetNodeInventoryResponse>> handle_get_node_inventory(
    const RuntimeContext& ctx, v1::GetNodeInventoryRequest request, rpc::CallContext& call);

asio::awaitable<rpc::Outcome<v1::GetCapabilityInventoryResponse>> handle_get_capability_inventory(
    const RuntimeContext& ctx, v1::GetCapabilityInventoryRequest request, rpc::CallContext& call);

asio::awaitable<rpc::Outcome<v1::GetExecutionHistoryResponse>> handle_get_execution_history(
    const RuntimeContext& ctx, v1::GetExecutionHistoryRequest request, rpc::CallContext& call);

}  // namespace quor::runtime::state_sync
