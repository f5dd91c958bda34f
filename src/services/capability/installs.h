#pragma once
// The install registry's mutators: registering a new install, removing one, and the upkeep of
// the node's `abilities` list that goes with them. Each step holds one registry entry at a time.

#include <functional>
#include <optional>
#include <string>

#include "services/capability/capability_state.h"

namespace quor::runtime {

struct RuntimeState;

namespace capability {

// Stores a freshly built install (state 5, revision 1), appends its id to the index under
// (node, capability name) and lists the capability in the node's `abilities` when the node is
// registered and does not list it yet.
void register_install(RuntimeState& state, CapabilityInstall install);

// Removes the install and its id from the index (an index entry left empty goes too); the removed
// record, or nothing when the id is unknown.
std::optional<CapabilityInstall> remove_install(RuntimeState& state, const std::string& install_id);

// As remove_install, but only while `removable(install)` holds, checked under the same guard as
// the removal, so that nothing can change the install between the check and its removal.
std::optional<CapabilityInstall> remove_install_if(
    RuntimeState& state, const std::string& install_id,
    const std::function<bool(const CapabilityInstall&)>& removable);

// Appends `ability_name` to the node's `abilities` unless it is there; an unregistered node is
// skipped.
void add_node_ability(RuntimeState& state, const std::string& node_id,
                      const std::string& ability_name);

// Removes every entry equal to `ability_name` from the node's `abilities`, keeping the others in
// order; an unregistered node is skipped.
void remove_node_ability(RuntimeState& state, const std::string& node_id,
                         const std::string& ability_name);

}  // namespace capability
}  // namespace quor::runtime
