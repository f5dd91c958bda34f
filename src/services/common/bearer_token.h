#pragma once
// An issued bearer token as the token registry keeps it, and the registry's key. Kept apart from
// the identity state so that the caller check and the handler opening need not parse the rest.

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quor::runtime {

// The token registry is keyed by the SHA-256 of a token's text, never the text itself, and
// keys compare in constant time.
struct TokenDigest {
  std::array<unsigned char, 32> bytes{};
  friend bool operator==(const TokenDigest& a, const TokenDigest& b) noexcept {
    return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
  }
};

// Digests are uniform and only the runtime inserts keys, so their first bytes hash well enough.
struct TokenDigestHash {
  std::size_t operator()(const TokenDigest& digest) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, digest.bytes.data(), sizeof(h));
    return h;
  }
};

// One issued bearer token.
struct BearerToken {
  std::string principal_id;
  std::string principal_type;
  std::string tenant_id;
  // The principal when `principal_type` is exactly "node", else empty.
  std::string node_id;
  std::vector<std::string> scopes;
  std::int64_t expires_at_unix_ms = 0;
  std::int32_t trust_level = 3;
  bool revoked = false;
};

}  // namespace quor::runtime
