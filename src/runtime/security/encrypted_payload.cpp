/*
 * Converts between the caller's view-based EncryptedPayload and the v1 protobuf record: decoding
 * goes through wire::decode_checked and yields nullopt on any refusal, and encoding copies each
 * view into the message's owned strings before serializing.
 */
#include "runtime/security/encrypted_payload.h"

#include "wire/wire_check.h"

namespace quor::runtime::security {

std::optional<v1::EncryptedPayload> decode_encrypted_payload(std::string_view bytes) {
  v1::EncryptedPayload payload;
  if (!wire::decode_checked(bytes, payload, nullptr)) return std::nullopt;
  return payload;
}

std::string encode_encrypted_payload(const EncryptedPayload& payload) {
  v1::EncryptedPayload out;
  out.set_algorithm(payload.algorithm);
  out.set_key_id(std::string(payload.key_id));
  out.set_nonce(std::string(payload.nonce));
  out.set_ciphertext(std::string(payload.ciphertext));
  out.set_auth_tag(std::string(payload.auth_tag));
  out.set_aad(std::string(payload.aad));
  return out.SerializeAsString();
}

}  // namespace quor::runtime::security
