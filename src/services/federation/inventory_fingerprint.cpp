/*
 * Fingerprints an ability inventory independently of order. It hashes each ability summary on its
 * own, sorts the per-ability digests, then hashes their count followed by the sorted list. Both
 * levels use the 64-bit SipHash-1-3 routine here, built from rotl, sip_round and a little-endian
 * byte writer. The heartbeat handler compares a member's successive fingerprints to decide whether
 * its spec version moves.
 */
#include "services/federation/inventory_fingerprint.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quor::runtime::federation {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Writes the low `bytes` bytes, least significant first: a value of 0x0102 written as 2 bytes
// appends 0x02 then 0x01.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint64_t siphash13_zero_key(const void* data, std::size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Only whole 8-byte words go through the loop; the 0 to 7 leftover bytes go into the final word.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(bytes[i + j]) << (8 * j);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds len mod 256 in its top byte and the leftover bytes below it. For len 11,
  // the top byte is 11 and bytes 8 to 10 fill its three low bytes.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t j = 0; j < len % 8; ++j) {
    last |= static_cast<std::uint64_t>(bytes[whole + j]) << (8 * j);
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t state_fingerprint(
    const google::protobuf::RepeatedPtrField<v1::FederatedAbilitySummary>& abilities) {
  std::vector<std::uint64_t> digests;
  digests.reserve(static_cast<std::size_t>(abilities.size()));
  std::string bytes;
  for (const v1::FederatedAbilitySummary& a : abilities) {
    bytes.clear();
    bytes += a.ability_name();
    // The separators keep fields apart: without them, name "ab" with node "c" would hash the same
    // bytes as name "a" with node "bc".
    bytes.push_back('\xFF');
    bytes += a.node_id();
    bytes.push_back('\xFF');
    bytes += a.version();
    bytes.push_back('\xFF');
    append_le(bytes, a.state_version(), 8);
    append_le(bytes, static_cast<std::uint32_t>(a.state()), 4);
    digests.push_back(siphash13_zero_key(bytes.data(), bytes.size()));
  }
  // Sorting removes the dependence on input order; duplicate digests are kept, so an ability
  // listed twice fingerprints differently from one listed once.
  std::sort(digests.begin(), digests.end());
  bytes.clear();
  // The count prefix is written before the digests.
  append_le(bytes, digests.size(), 8);
  for (const std::uint64_t d : digests) append_le(bytes, d, 8);
  return siphash13_zero_key(bytes.data(), bytes.size());
}

}  // namespace quor::runtime::federation
