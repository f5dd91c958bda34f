#pragma once
// The `EncryptedPayload` record that carries a sealed invocation payload inside an invocation's
// bytes rather than as a gRPC message; it is read with the same wire rules as every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime::security {

// The fields to seal into a record; views into the caller's buffers.
struct EncryptedPayload {
  std::int32_t algorithm = 0;
  std::string_view key_id;
  std::string_view nonce;
  std::string_view ciphertext;
  std::string_view auth_tag;
  std::string_view aad;
};

// The record, or nullopt when its bytes break the wire rules (unknown fields are dropped, the last
// occurrence of a field wins, `key_id` must be UTF-8).
std::optional<v1::EncryptedPayload> decode_encrypted_payload(std::string_view bytes);

// Fields in number order: 1 and 3 always, the others only when not empty.
std::string encode_encrypted_payload(const EncryptedPayload& payload);

}  // namespace quor::runtime::security
