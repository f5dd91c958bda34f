#pragma once
// The `EncryptedPayload` record that carries a sealed invocation payload, in Protocol Buffers
// encoding:
//   1 algorithm (int32)  2 key_id (string)  3 nonce (bytes)  4 ciphertext (bytes)
//   5 auth_tag (bytes)   6 aad (bytes)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime::security {

// Fields are views: into the decoded bytes after decoding, into the caller's buffers for
// encoding, so a large ciphertext is never copied on the way.
struct EncryptedPayload {
  std::int32_t algorithm = 0;
  std::string_view key_id;
  std::string_view nonce;
  std::string_view ciphertext;
  std::string_view auth_tag;
  std::string_view aad;
};

// Protocol Buffers decoding: any field order, unknown fields skipped, the last occurrence wins,
// `key_id` must be UTF-8. A known field with another wire type, a malformed tag or varint, or a
// truncated message gives nullopt.
std::optional<EncryptedPayload> decode_encrypted_payload(std::string_view bytes);

// Fields in number order: 1 and 3 always, the others only when not empty.
std::string encode_encrypted_payload(const EncryptedPayload& payload);

}  // namespace quor::runtime::security
