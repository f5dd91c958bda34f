/*
 * Tests sort_materialized_entries and materialized_entry_key. Entries are ordered by their path
 * below the root, compared byte-wise, with ill-formed UTF-8 treated as U+FFFD. Equal keys keep
 * their listing order. sorted_names places names under a fixed root and returns the sorted file
 * names.
 */
#include "services/capability/package_entry_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quor::runtime::capability::materialized_entry_key;
using quor::runtime::capability::sort_materialized_entries;

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  const fs::path root = "/pkg/source";
  std::vector<fs::path> entries;
  for (const auto& n : names) entries.push_back(root / n);
  sort_materialized_entries(entries, root);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.filename().string());
  return out;
}

// Uppercase sorts before lowercase. "file.txt" comes before "file_1" because '.' is a smaller byte
// than '_'. "10" comes before "9" because there is no numeric ordering.
TEST(PackageEntryOrderTest, SiblingsSortByTheirBytes) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"B", "a", "A", "b"}, {"A", "B", "a", "b"}},
      {{"file_1", "file.txt", "file"}, {"file", "file.txt", "file_1"}},
      {{"9", "10"}, {"10", "9"}},
      // Ill-formed UTF-8 sorts as U+FFFD (EF BF BD), so before a four-byte character (F0 ...)
      // although its raw byte FF is larger.
      {{"\xF0\x9F\x98\x80", "\xFF"}, {"\xFF", "\xF0\x9F\x98\x80"}},
  };
  // Every permutation of the input must give the same result, so the order never depends on the
  // listing order.
  for (const auto& c : cases) {
    std::vector<std::string> names = c.names;
    std::sort(names.begin(), names.end());
    do {
      EXPECT_EQ(sorted_names(names), c.expected);
    } while (std::next_permutation(names.begin(), names.end()));
  }
}

// A trailing slash on the root is accepted. "/pkg/sourcex" is not under "/pkg/source", so matching
// is by path component, not string prefix, and a path outside the root keeps its whole text.
TEST(PackageEntryOrderTest, KeyIsThePathBelowTheRootOrTheWholePath) {
  EXPECT_EQ(materialized_entry_key("/pkg/source/a/b", "/pkg/source"), "a/b");
  EXPECT_EQ(materialized_entry_key("/pkg/source/a", "/pkg/source/"), "a");
  EXPECT_EQ(materialized_entry_key("/other/a", "/pkg/source"), "/other/a");
  EXPECT_EQ(materialized_entry_key("/pkg/sourcex/a", "/pkg/source"), "/pkg/sourcex/a");
}

// "//x" and "/x" both have the key "x", so they stay in their given order after "b".
TEST(PackageEntryOrderTest, EqualKeysKeepTheirListingOrder) {
  const fs::path root = "/pkg/source";
  std::vector<fs::path> entries = {"/pkg/source//x", "/pkg/source/b", "/pkg/source/x"};
  sort_materialized_entries(entries, root);
  EXPECT_EQ(entries, (std::vector<fs::path>{"/pkg/source/b", "/pkg/source//x", "/pkg/source/x"}));
}

}  // namespace
