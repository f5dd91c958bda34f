#pragma once
// The fixed order in which the entries of a materialized package directory are visited, whatever
// order the file system lists them in.

#include <filesystem>
#include <string>
#include <vector>

namespace quor::runtime::capability {

// `path` relative to `root` with the root's leading components removed component by component (a
// path not below the root stays whole), as text with ill-formed UTF-8 replaced by U+FFFD.
std::string materialized_entry_key(const std::filesystem::path& path,
                                   const std::filesystem::path& root);

// `sort_materialized_entries`: sorts `entries` in place, stably, ascending by their
// `materialized_entry_key` compared as bytes (a prefix first; no case folding, no numeric order).
void sort_materialized_entries(std::vector<std::filesystem::path>& entries,
                               const std::filesystem::path& root);

}  // namespace quor::runtime::capability
