#pragma once
// Removal of every registry entry that belongs to one node, for registries keyed by their own
// ids. The keys are collected first, so no shard lock is held while another is taken.

#include <cstddef>
#include <string>
#include <vector>

namespace quor::runtime {

template <typename Map, typename NodeOf>
std::size_t purge_by_node(Map& map, const std::string& node_id, NodeOf node_of) {
  std::vector<std::string> keys;
  map.for_each_read([&](const std::string& key, const auto& value) {
    if (node_of(value) == node_id) keys.push_back(key);
  });
  for (const auto& key : keys) map.erase(key);
  return keys.size();
}

}  // namespace quor::runtime
