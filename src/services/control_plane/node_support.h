#pragma once
// Pieces the ControlPlane operations share: node tenants, the node-not-found reply, audit detail
// texts and the listing of a node's circuit breakers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/common.pb.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

// The tenant of the node's record, or nothing when the node is not registered.
std::optional<std::string> node_tenant_of(const RuntimeState& state, const std::string& node_id);

// "QUOR_NODE_NOT_FOUND" / "node not found".
v1::Error node_not_found();

// Compact JSON text of an audit detail; keys come out in byte order and text that is not valid
// UTF-8 is replaced rather than refused, so an audit entry is never lost to a bad reason text.
std::string detail_json(const nlohmann::json& detail);

// The circuit breakers whose node id equals `node_id`, in the circuit map's order; with
// `only_open`, only those open or half-open.
std::vector<v1::CircuitBreakerStatus> node_circuit_entries(const RuntimeState& state,
                                                           const std::string& node_id,
                                                           bool only_open);

}  // namespace quor::runtime::control_plane
