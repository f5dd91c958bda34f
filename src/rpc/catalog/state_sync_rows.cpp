// The rows of quor.v1.StateSync, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/state_sync.pb.h"
#include "rpc/catalog/services.h"
#include "services/state_sync/state_sync.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> state_sync_rows() {
  namespace ss = state_sync;
  constexpr std::string_view kService = "quor.v1.StateSync";
  return {
      unary<v1::GetWorldSnapshotRequest, v1::GetWorldSnapshotResponse>(
          kService, "GetWorldSnapshot", ss::handle_get_world_snapshot),
      server_stream<v1::WatchStateChangesRequest, v1::WatchStateChangesResponse>(
          kService, "WatchStateChanges", ss::handle_watch_state_changes),
      unary<v1::GetNodeInventoryRequest, v1::GetNodeInventoryResponse>(
          kService, "GetNodeInventory", ss::handle_get_node_inventory),
      unary<v1::GetCapabilityInventoryRequest, v1::GetCapabilityInventoryResponse>(
          kService, "GetCapabilityInventory", ss::handle_get_capability_inventory),
      unary<v1::GetExecutionHistoryRequest, v1::GetExecutionHistoryResponse>(
          kService, "GetExecutionHistory", ss::handle_get_execution_history),
  };
}

}  // namespace quor::runtime::rpc::catalog
