/*
 * The constructor gives every capability state its own event channel of
 * `kCapabilityEventCapacity`.
 */
#include "services/capability/capability_state.h"

#include "quor/v1/capability.pb.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/broadcast.h"
#include "services/common/purge.h"

namespace quor::runtime::capability {

CapabilityState::CapabilityState()
    : events(std::make_shared<sync::Broadcast<CapabilityEvent>>(kCapabilityEventCapacity)) {}

CapabilityState::~CapabilityState() = default;

std::size_t purge_node_installs(CapabilityState& state, const std::string& node_id) {
  // Index entries are matched by the node half of their key alone, whatever capability name
  // follows.
  state.install_index.remove_where(
      [&](const NodeAbilityKey& key, const std::vector<std::string>&) {
        return key.first == node_id;
      });
  // The count returned covers the removed installs only, not the index entries.
  return purge_by_node(state.installs, node_id,
                       [](const CapabilityInstall& i) -> const std::string& { return i.node_id; });
}

}  // namespace quor::runtime::capability
