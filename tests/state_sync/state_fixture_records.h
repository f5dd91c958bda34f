/*
 * Inline helpers that build node, capability install and invocation records from positional
 * arguments. They insert the records into the runtime state's registries under their id,
 * overwriting any entry with the same id, without going through the service handlers.
 */
#pragma once
// Registry entries for the StateSync tests, inserted directly.

#include <string>
#include <vector>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::testing {

inline void put_node(runtime::RuntimeState& st, const std::string& id, const std::string& tenant,
                     std::int32_t state, std::int32_t trust) {
  // Only id, tenant, state and trust are set on the node; every other field keeps its default.
  runtime::NodeRecord r;
  r.node.set_node_id(id);
  r.node.set_tenant_id(tenant);
  r.node.set_state(state);
  r.node.set_trust_level(trust);
  st.control_plane->nodes.insert_or_assign(id, r);
}

inline void put_install(runtime::RuntimeState& st, const std::string& id, const std::string& node,
                        const std::string& tenant, const std::string& ability,
                        const std::string& version, std::uint32_t state,
                        std::vector<std::string> tags = {}) {
  runtime::CapabilityInstall i;
  i.install_id = id;
  i.node_id = node;
  i.tenant_id = tenant;
  i.ability_name = ability;
  i.version = version;
  i.state = state;
  i.tags = std::move(tags);
  // The install is keyed by install_id, so two installs on one node need distinct ids.
  st.capability->installs.insert_or_assign(id, i);
}

inline void put_invocation(runtime::RuntimeState& st, const std::string& id,
                           const std::string& tenant, std::int32_t state, std::int64_t created = 0,
                           const std::string& function = "f", const std::string& node = "n1") {
  // request_id is derived as "req-" plus the id, so id "a" gives "req-a". By default the record
  // has creation time 0, function "f" and node "n1".
  runtime::InvocationRecord r;
  r.invocation_id = id;
  r.request_id = "req-" + id;
  r.tenant_id = tenant;
  r.state = state;
  r.created_at_unix_ms = created;
  r.function_name = function;
  r.node_id = node;
  st.invocation->invocations.insert_or_assign(id, r);
}

}  // namespace quor::testing
