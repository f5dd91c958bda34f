#include "runtime/sync/seeded_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace quor::runtime::sync {
namespace {

// Reference vectors of SipHash-2-4 (key 00..0f, message 00..len-1).
TEST(SeededHash, SipHashMatchesReferenceVectors) {
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= static_cast<std::uint64_t>(i) << (8 * i);
    k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
  }
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);

  struct Case {
    std::size_t len;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    SipHasher whole(k0, k1);
    whole.write(message, c.len);
    EXPECT_EQ(whole.finish(), c.expected) << c.len;

    // Fed in uneven pieces, the stream hashes the same.
    SipHasher pieces(k0, k1);
    std::size_t at = 0;
    for (std::size_t step : {1u, 3u, 5u, 7u, 11u}) {
      const std::size_t n = std::min(step, c.len - at);
      pieces.write(message + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.finish(), c.expected) << c.len;
  }
}

TEST(SeededHash, EachInstanceHashesDifferently) {
  SeededHash<std::string> a;
  SeededHash<std::string> b;
  // Equal keys agree within one instance; two random keys disagree on every probe.
  EXPECT_EQ(a("node-1"), a(std::string("node-1")));
  int differing = 0;
  for (const char* key : {"node-1", "node-2", "", "x"}) differing += a(key) != b(key) ? 1 : 0;
  EXPECT_EQ(differing, 4);
}

TEST(SeededHash, CompositeKeysKeepTheirBoundaries) {
  SeededHash<std::pair<std::string, std::string>> hash(HashKey{1, 2});
  EXPECT_NE(hash({"ab", "c"}), hash({"a", "bc"}));
  EXPECT_EQ(hash({"ab", "c"}), hash({"ab", "c"}));
}

}  // namespace
}  // namespace quor::runtime::sync
