#pragma once
// The federated node registry: nodes of other runtimes this runtime can reach through the hub.

#include <memory>
#include <optional>
#include <string>

#include "quor/v1/federation.pb.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime::federation {

struct HubConnectionSlot;

struct FederationState {
  sync::ShardedMap<std::string, v1::FederatedNodeEntry> federated_nodes;
  // This runtime's link to its hub, when it is a member (hub_connection_slot.h).
  std::shared_ptr<HubConnectionSlot> hub_connection;
};

// A copy of the federated registry's entry for `node_id`.
inline std::optional<v1::FederatedNodeEntry> lookup_node_record(const FederationState& state,
                                                                const std::string& node_id) {
  return state.federated_nodes.get(node_id);
}

}  // namespace quor::runtime::federation
