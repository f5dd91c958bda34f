/*
 * Keeps three registries in step: installs by id, the lists of install ids under each (node,
 * ability name) pair, and each node's abilities list. Each mutator takes one registry entry's
 * guard at a time, so the three updates are separate steps rather than one atomic change.
 */
#include "services/capability/installs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

void add_node_ability(RuntimeState& state, const std::string& node_id,
                      const std::string& ability_name) {
  state.control_plane->nodes.with_entry(node_id, [&](NodeRecord* record) {
    if (record == nullptr) return;
    const auto& abilities = record->node.abilities();
    // The linear search keeps the list free of duplicates, so repeated activations or
    // registrations list the name once.
    if (std::find(abilities.begin(), abilities.end(), ability_name) == abilities.end()) {
      record->node.add_abilities(ability_name);
    }
  });
}

void remove_node_ability(RuntimeState& state, const std::string& node_id,
                         const std::string& ability_name) {
  state.control_plane->nodes.with_entry(node_id, [&](NodeRecord* record) {
    if (record == nullptr) return;
    auto* abilities = record->node.mutable_abilities();
    // Erase-remove drops every copy of the name and keeps the rest in order; a name absent from
    // the list leaves it unchanged.
    abilities->erase(std::remove(abilities->begin(), abilities->end(), ability_name),
                     abilities->end());
  });
}

void register_install(RuntimeState& state, CapabilityInstall install) {
  CapabilityState& cap = *state.capability;
  // Copied before install is moved into the registry, since the move leaves install.install_id in
  // an unspecified state.
  const std::string install_id = install.install_id;
  NodeAbilityKey key{install.node_id, install.ability_name};
  cap.installs.insert_or_assign(install_id, std::move(install));
  // The index entry is created empty on first use, then the id is appended to it.
  cap.install_index.with_entry_or_insert(
      key, [] { return std::vector<std::string>{}; },
      [&](std::vector<std::string>& ids) { ids.push_back(install_id); });
  add_node_ability(state, key.first, key.second);
}

std::optional<CapabilityInstall> remove_install(RuntimeState& state,
                                                const std::string& install_id) {
  return remove_install_if(state, install_id, [](const CapabilityInstall&) { return true; });
}

std::optional<CapabilityInstall> remove_install_if(
    RuntimeState& state, const std::string& install_id,
    const std::function<bool(const CapabilityInstall&)>& removable) {
  CapabilityState& cap = *state.capability;
  std::optional<CapabilityInstall> removed = cap.installs.erase_if(install_id, removable);
  if (!removed) return removed;
  const NodeAbilityKey key{removed->node_id, removed->ability_name};
  bool now_empty = false;
  cap.install_index.with_entry(key, [&](std::vector<std::string>* ids) {
    if (ids == nullptr) return;
    ids->erase(std::remove(ids->begin(), ids->end(), install_id), ids->end());
    now_empty = ids->empty();
  });
  // Emptiness is checked again under erase_if's guard, so an id appended between the two steps
  // keeps the entry.
  if (now_empty) {
    cap.install_index.erase_if(key,
                               [](const std::vector<std::string>& ids) { return ids.empty(); });
  }
  return removed;
}

}  // namespace quor::runtime::capability
