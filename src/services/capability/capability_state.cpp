#include "services/capability/capability_state.h"

#include "services/common/purge.h"

namespace quor::runtime::capability {

std::size_t purge_node_installs(CapabilityState& state, const std::string& node_id) {
  return purge_by_node(state.installs, node_id,
                       [](const CapabilityInstall& i) -> const std::string& { return i.node_id; });
}

}  // namespace quor::runtime::capability
