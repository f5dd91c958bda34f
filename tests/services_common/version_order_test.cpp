/*
 * Checks compare_versions, a three-way comparison of version strings. It orders semantic versions
 * by precedence, breaks precedence ties by raw bytes, and places any text it cannot read as a
 * version below every version. expect_ascending checks self-equality and both argument orders for
 * every pair in a strictly ascending list. The last test sorts from two starting orders to show
 * that the comparison works as a consistent sort key.
 */
#include "services/common/version_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quor::runtime {
namespace {

// Each list is strictly ascending; every pair within it must compare accordingly.
void expect_ascending(const std::vector<std::string>& texts) {
  // Each element must equal itself. Each earlier element must be less than every later one in both
  // argument orders, which checks all pairs and not only neighbours.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(compare_versions(texts[i], texts[i]) == 0) << texts[i];
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      EXPECT_TRUE(compare_versions(texts[i], texts[j]) < 0) << texts[i] << " < " << texts[j];
      EXPECT_TRUE(compare_versions(texts[j], texts[i]) > 0) << texts[j] << " > " << texts[i];
    }
  }
}

TEST(CompareVersions, SemanticVersionPrecedence) {
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
  expect_ascending({"1.9.0", "1.10.0", "1.99.99", "2.0.0"});
  // The largest 64-bit unsigned value still parses as a major version.
  expect_ascending({"0.0.1", "18446744073709551615.0.0"});
}

TEST(CompareVersions, BuildMetadataTakesPartInTheOrder) {
  // A pre-release ranks below the release even when it carries build metadata, and metadata then
  // splits versions of equal precedence. Numeric identifiers order by value; equal values such as
  // 1, 01 and 001 order by length; alphanumeric identifiers come after numeric ones.
  expect_ascending({"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01",
                    "1.0.0+001", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.b"});
}

TEST(CompareVersions, EqualVersionsAreSplitByTheirBytes) {
  // A leading space and a leading v still read as the version 1.2.3.
  expect_ascending({" 1.2.3", "1.2.3", "v1.2.3", "1.2.4"});
  // A trailing tab still reads as the same version and is placed after the plain form by its
  // bytes.
  expect_ascending({"1.2.3", "1.2.3\t"});
}

TEST(CompareVersions, NonVersionsSortBelowVersionsByTheirBytes) {
  // Unreadable texts order among themselves by bytes, so "" comes first and "vv1.2.3" last, and
  // even 0.0.0 ranks above all of them. The entries "01.2.3" (leading zero), "1.2.3-01" (leading
  // zero in a numeric pre-release) and "18446744073709551616.0.0" (one past the 64-bit maximum)
  // are all rejected.
  expect_ascending({"", "01.2.3", "1.0", "1.0.x", "1.2.3-01", "18446744073709551616.0.0", "V1.2.3",
                    "abc", "abd", "latest", "vv1.2.3", "0.0.0"});
  for (const char* not_version : {"1.2", "1.2.3.4", "1.2.3a", "1.2 .3", "1.2.3-", "1.2.3-a..b",
                                  "1.2.3+", "1.2.3-a.", "1.2.3+a+b", "\xff"}) {
    // Each listed form fails to parse: the wrong number of parts, trailing letters, an inner
    // space, an empty or dangling pre-release or metadata identifier, or a second '+'.
    EXPECT_TRUE(compare_versions(not_version, "0.0.0") < 0) << not_version;
  }
}

TEST(CompareVersions, DrivesASortToTheSameResultFromAnyStart) {
  std::vector<std::string> texts = {"latest", "1.10.0",  "v1.9.9",     "1.2.0",
                                    "",       "1.2.0+b", "2.0.0-rc.1", "2.0.0"};
  const auto less = [](const std::string& a, const std::string& b) {
    return compare_versions(a, b) < 0;
  };
  // Sorting the given order and its reverse must land on the same sequence, which holds only for a
  // strict weak order. Here "" and "latest" lead as non-versions, and "v1.9.9", read as 1.9.9,
  // falls between 1.2.0+b and 1.10.0.
  std::sort(texts.begin(), texts.end(), less);
  const std::vector<std::string> expected = {"",       "latest", "1.2.0",      "1.2.0+b",
                                             "v1.9.9", "1.10.0", "2.0.0-rc.1", "2.0.0"};
  EXPECT_EQ(texts, expected);
  std::reverse(texts.begin(), texts.end());
  std::sort(texts.begin(), texts.end(), less);
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace quor::runtime
