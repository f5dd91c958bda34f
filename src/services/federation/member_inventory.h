#pragma once
// What a member runtime tells its hub it has (its nodes and one summary per capability install,
// both limited to its federation tenant), and how it takes in the hub's view of the other
// runtimes' nodes. Rebuilt from the registries on every call; nothing is cached.

#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/federation.pb.h"

namespace quor::runtime {

struct RuntimeState;

namespace federation {

inline constexpr std::string_view kFederationClientLogTarget =
    "quor_runtime::runtime::federation_client";

// Copies of the descriptors of the registered nodes of `tenant_id`, whatever their state.
std::vector<v1::NodeDescriptor> local_node_list(const RuntimeState& state,
                                                const std::string& tenant_id);

// One summary per install of `tenant_id`, whatever its state. An install's tools come from its
// package only when the package matches the digest and fingerprint the install recorded.
std::vector<v1::FederatedAbilitySummary> exposed_install_list(const RuntimeState& state,
                                                              const std::string& tenant_id);

// Replaces this runtime's federated node map with the hub's list: entries without a node and
// entries of this runtime (`own_runtime_id`) are ignored; the later of two entries for one node
// wins.
void apply_peer_nodes(RuntimeState& state, const std::string& own_runtime_id,
                      const google::protobuf::RepeatedPtrField<v1::FederatedNodeEntry>& entries);

}  // namespace federation
}  // namespace quor::runtime
