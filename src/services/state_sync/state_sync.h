#pragma once
// The StateSync service: one picture of a tenant's world, the state-change watch that keeps it
// current, and focused inventories of nodes, capabilities and executions. Operations only read
// the registries.

#include <asio.hpp>

#include "quor/v1/state_sync.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::state_sync {

asio::awaitable<Outcome<v1::GetWorldSnapshotResponse>> handle_get_world_snapshot(
    const RuntimeContext& ctx, v1::GetWorldSnapshotRequest request, OperationContext& call);

// Streams the caller's state changes published from the moment of the call; a watcher that
// falls behind silently loses what the channel overwrote.
asio::awaitable<Status> handle_watch_state_changes(
    const RuntimeContext& ctx, v1::WatchStateChangesRequest request, OperationContext& call,
    ServerSink<v1::WatchStateChangesResponse>& sink);

asio::awaitable<Outcome<v1::GetNodeInventoryResponse>> handle_get_node_inventory(
    const RuntimeContext& ctx, v1::GetNodeInventoryRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetCapabilityInventoryResponse>> handle_get_capability_inventory(
    const RuntimeContext& ctx, v1::GetCapabilityInventoryRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetExecutionHistoryResponse>> handle_get_execution_history(
    const RuntimeContext& ctx, v1::GetExecutionHistoryRequest request, OperationContext& call);

}  // namespace quor::runtime::state_sync
