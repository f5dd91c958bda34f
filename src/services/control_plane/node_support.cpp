/*
 * Looks up node tenants and circuit breakers on behalf of the ControlPlane operations.
 * node_tenant_of reads the tenant inside the registry's read access to one entry, so only a copied
 * string leaves it. node_circuit_entries walks the whole circuit map, keeps the breakers whose
 * node id matches, and copies each one into a status message.
 */
#include "services/control_plane/node_support.h"

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

std::optional<std::string> node_tenant_of(const RuntimeState& state, const std::string& node_id) {
  return state.control_plane->nodes.with_entry_read(
      node_id, [](const NodeRecord* r) -> std::optional<std::string> {
        // A null record means no node is registered under this id.
        if (r == nullptr) return std::nullopt;
        return r->node.tenant_id();
      });
}

v1::Error node_not_found() { return error_new(kCodeNodeNotFound, "node not found", false); }

std::string detail_json(const nlohmann::json& detail) {
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<v1::CircuitBreakerStatus> node_circuit_entries(const RuntimeState& state,
                                                           const std::string& node_id,
                                                           bool only_open) {
  std::vector<v1::CircuitBreakerStatus> out;
  state.invocation->circuits.for_each_read([&](const std::string&, const CircuitState& c) {
    if (c.node_id != node_id) return;
    if (only_open && c.state != 2 && c.state != 3) return;
    v1::CircuitBreakerStatus s;
    s.set_state(static_cast<std::int32_t>(c.state));
    s.set_scope(c.key);
    // The counters are narrowed to 32 bits with static_cast.
    s.set_failure_count(static_cast<std::int32_t>(c.failure_count));
    s.set_success_count(static_cast<std::int32_t>(c.success_count));
    s.set_last_failure_unix_ms(c.last_failure_unix_ms);
    s.set_state_changed_at_unix_ms(c.state_changed_at_unix_ms);
    out.push_back(std::move(s));
  });
  return out;
}

}  // namespace quor::runtime::control_plane
