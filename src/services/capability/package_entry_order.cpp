/*
 * Gives the entries of a materialized package tree a fixed order. Each path is keyed by its text
 * relative to the root, and the entries are stable-sorted on those keys.
 */
#include "services/capability/package_entry_order.h"

#include <algorithm>
#include <utility>

#include "runtime/text.h"

namespace quor::runtime::capability {

namespace fs = std::filesystem;

std::string materialized_entry_key(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // An empty last component is only a trailing separator of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    // A component that differs from the root's, or a path shorter than the root, means the path is
    // not below it, so the whole path becomes the key.
    if (p == path.end() || *p != *r) return to_valid_utf8(path.native());
  }
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return to_valid_utf8(rel.native());
}

void sort_materialized_entries(std::vector<fs::path>& entries, const fs::path& root) {
  if (entries.size() < 2) return;
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    // Keys are computed once per entry rather than on each comparison. The paths are moved out
    // here and moved back after the sort.
    keyed.emplace_back(materialized_entry_key(entry, root), std::move(entry));
  }
  // std::string compares char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace quor::runtime::capability
