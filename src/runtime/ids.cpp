/*
 * Builds random identifiers from OpenSSL randomness and renders bytes as lower-case hex.
 * uuid_v4_bytes draws and stamps the 16 bytes, and prefixed_uuid formats them with or without the
 * UUID hyphens. Both public id functions go through prefixed_uuid, so either throws
 * std::runtime_error when the random source fails.
 */
#include "runtime/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quor::runtime {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string random_failure_text() {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
  }
  return "random source unavailable";
}

// The 16 bytes of a fresh version-4 UUID.
std::array<unsigned char, 16> uuid_v4_bytes() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness no identifier can be trusted: abort the operation in progress.
    throw std::runtime_error("could not retrieve random bytes for uuid: " + random_failure_text());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string prefixed_uuid(std::string_view prefix, bool hyphenated) {
  const std::array<unsigned char, 16> bytes = uuid_v4_bytes();
  std::string id;
  // The prefix, one separator, 32 hex digits and up to 4 hyphens make prefix + 37.
  id.reserve(prefix.size() + 37);
  id.append(prefix);
  id.push_back('-');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 digits into groups of 8-4-4-4-12.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

}  // namespace

std::string new_prefixed_id(std::string_view prefix) { return prefixed_uuid(prefix, false); }

std::string new_hyphenated_id(std::string_view prefix) { return prefixed_uuid(prefix, true); }

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace quor::runtime
