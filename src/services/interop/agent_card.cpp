/*
 * Builds the agent card that a node offers to agent-to-agent callers. The node's registered card
 * is used, or a default one made from its id, display name and owner. Its skills are cleared and
 * refilled from the activated installs of the node's tenant. Whether the node still counts is read
 * from the live registry entry, not from the record passed in.
 */
#include "services/interop/agent_card.h"

#include <string>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/capability/install_package.h"
#include "services/capability/tool_lookup.h"
#include "services/control_plane/agent_card.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

v1::A2aAgentCard default_card(const v1::NodeDescriptor& node) {
  v1::A2aAgentCard card;
  // An empty display name falls back to the node id, and an empty owner falls back to "unknown".
  card.set_name(node.display_name().empty() ? node.node_id() : node.display_name());
  card.set_description("A2A agent hosted on node " + node.node_id());
  card.set_url(std::string(control_plane::kAgentsBaseUrl) + node.node_id());
  card.set_provider(node.owner_id().empty() ? "unknown" : node.owner_id());
  card.set_version("1.0");
  card.set_supports_streaming(true);
  card.set_supports_push_notifications(true);
  (*card.mutable_authentication())["scheme"] = "bearer";
  return card;
}

}  // namespace

std::optional<v1::A2aAgentCard> build_a2a_agent_card(const RuntimeState& state,
                                                     const NodeRecord& record) {
  const v1::NodeDescriptor& node = record.node;
  const bool stored = node.has_a2a_card();
  v1::A2aAgentCard card = stored ? node.a2a_card() : default_card(node);
  // Stored skills are always dropped, so a node that is offline, not taking work or no longer
  // registered ends up with none.
  card.clear_skills();
  // The registry's current entry decides, not the copy handed in. Only installs of the node's
  // own tenant count, as for every other lookup of what a node offers.
  const auto tenant = state.control_plane->nodes.with_entry_read(
      node.node_id(), [](const NodeRecord* live) -> std::optional<std::string> {
        if (live == nullptr || !live->node.online() || !node_state_takes_work(live->node.state())) {
          return std::nullopt;
        }
        return live->node.tenant_id();
      });
  if (tenant && !node.node_id().empty()) {
    for (const CapabilityInstall& install :
         capability::activated_installs(state, *tenant, node.node_id())) {
      const auto package = capability::find_install_package(state, install);
      if (package && package->descriptor && package->descriptor->has_a2a_skill()) {
        *card.add_skills() = package->descriptor->a2a_skill();
      }
    }
  }
  // A default card with no skills becomes nothing. A registered card is returned even when it has
  // no skills.
  if (!stored && card.skills().empty()) return std::nullopt;
  return card;
}

}  // namespace quor::runtime::interop
