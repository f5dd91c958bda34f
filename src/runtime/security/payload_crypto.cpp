// Opening and sealing invocation payloads under session keys; the checks run in a fixed order so
// that a payload with several faults always reports the same one.

#include "runtime/security/payload_crypto.h"

#include <optional>
#include <utility>

#include "runtime/security/crypto.h"
#include "runtime/security/encrypted_payload.h"
#include "runtime/text.h"

namespace quor::runtime::security {
namespace {

// Wire numbers of the encryption field. The value 0 (plain) never reaches cipher_texts, because
// both entry points return early on it.
constexpr std::int32_t kAes256Gcm = 1;
constexpr std::int32_t kChaCha20Poly1305 = 2;

// The names a cipher's failures carry; null for an algorithm number the runtime does not know.
struct CipherTexts {
  // The AEAD choice passed to aead_open and aead_seal, together with the three messages that a
  // failure of that cipher reports.
  AeadAlgorithm algorithm;
  std::string_view invalid_key;
  std::string_view seal_failed;
  std::string_view open_failed;
};

// Maps the wire number to its cipher. Any number other than 1 or 2 yields nullopt, which callers
// report as QUOR_ENCRYPTION_UNSUPPORTED only after the field checks have passed.
std::optional<CipherTexts> cipher_texts(std::int32_t encryption) {
  if (encryption == kAes256Gcm) {
    return CipherTexts{AeadAlgorithm::kAes256Gcm, "invalid AES key", "AES-GCM encryption failed",
                       "AES-GCM decryption failed"};
  }
  if (encryption == kChaCha20Poly1305) {
    return CipherTexts{AeadAlgorithm::kChaCha20Poly1305, "invalid ChaCha key",
                       "ChaCha20-Poly1305 encryption failed",
                       "ChaCha20-Poly1305 decryption failed"};
  }
  return std::nullopt;
}

// Builds an empty value plus a refusal from the code and message, so T must be
// default-constructible.
template <typename T>
Checked<T> fail(std::string_view code, std::string_view message) {
  return {{}, refuse(code, message)};
}

// Moves the error of a Checked with another value type into a new one, so a failed string lookup
// can be returned from a ResponsePayload function. `other` is left with a moved-from error.
template <typename T, typename U>
Checked<T> pass_error(Checked<U>& other) {
  return {{}, std::move(other.error)};
}

constexpr std::string_view kInvalidPayload = "QUOR_ENCRYPTED_PAYLOAD_INVALID";

}  // namespace

std::string_view normalize_key_id(std::string_view key_id) {
  const std::size_t slash = key_id.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == key_id.size()) return key_id;
  return key_id.substr(slash + 1);
}

// A null envelope yields an empty id and so the refusal. Trimming happens only for valid UTF-8, so
// an id that is not valid UTF-8 is kept as sent.
Checked<std::string> require_request_id(const v1::Envelope* envelope, std::string_view operation) {
  std::string_view id = envelope ? std::string_view(envelope->request_id()) : std::string_view();
  if (is_valid_utf8(id)) id = trim_unicode(id);
  if (id.empty()) {
    return {{},
            refuse("QUOR_REQUEST_ID_REQUIRED",
                   std::string("request_id is required in envelope for ").append(operation))};
  }
  return {std::string(id), nullptr};
}

Checked<std::string> decrypt_request_payload(const SessionKeyLookup& session_key,
                                             std::string_view payload,
                                             const v1::Envelope* envelope,
                                             const v1::ContentEnvelope* content) {
  // With no content envelope, or with encryption 0, the bytes pass through untouched and none of
  // the checks below run.
  if (content == nullptr || content->encryption() == 0) return {std::string(payload), nullptr};
  if (content->key_id().empty()) {
    return fail<std::string>("QUOR_SESSION_KEY_REQUIRED",
                             "encrypted request requires content_envelope.key_id");
  }
  // The request id is needed before decoding because the payload's aad must later equal it.
  Checked<std::string> request_id = require_request_id(envelope, "encrypted request");
  if (!request_id.ok()) return request_id;
  const std::optional<v1::EncryptedPayload> sealed = decode_encrypted_payload(payload);
  if (!sealed) return fail<std::string>(kInvalidPayload, "failed to decode encrypted payload");
  // An algorithm of 0 in the payload counts as unstated and is accepted. Any other value must
  // equal the content's.
  if (sealed->algorithm() != 0 && sealed->algorithm() != content->encryption()) {
    return fail<std::string>("QUOR_ENCRYPTION_MISMATCH",
                             "content encryption algorithm does not match payload");
  }
  const std::string_view payload_key = normalize_key_id(sealed->key_id());
  if (!payload_key.empty() && payload_key != normalize_key_id(content->key_id())) {
    return fail<std::string>("QUOR_SESSION_KEY_MISMATCH",
                             "content key and payload key do not match");
  }
  if (sealed->nonce().size() != kAeadNonceBytes) {
    return fail<std::string>(kInvalidPayload, "nonce must be 12 bytes");
  }
  // The lookup receives the content's key id as sent, not its normalized form. A refusal from the
  // lookup is returned unchanged.
  Checked<std::string> key = session_key(content->key_id());
  if (!key.ok()) return key;
  if (sealed->aad().empty()) return fail<std::string>(kInvalidPayload, "aad must be non-empty");
  // Binds the payload to this request: the aad must equal the trimmed request id byte for byte.
  if (sealed->aad() != request_id.value) {
    return fail<std::string>("QUOR_ENCRYPTION_MISMATCH", "content aad does not match payload");
  }
  // This comes after every field check, so a payload with encryption 3 and a short nonce reports
  // the nonce.
  const std::optional<CipherTexts> cipher = cipher_texts(content->encryption());
  if (!cipher) {
    return fail<std::string>("QUOR_ENCRYPTION_UNSUPPORTED", "unsupported encryption algorithm");
  }

  // The tag is the last 16 bytes of ciphertext followed by auth_tag; only a tag field of another
  // length needs the two joined to find it.
  std::string joined;
  std::string_view body = sealed->ciphertext();
  std::string_view tag = sealed->auth_tag();
  // Example: a 40-byte ciphertext with an empty auth_tag joins to 40 bytes, giving a 24-byte body
  // and the last 16 bytes as the tag. A 16-byte auth_tag is used as it is.
  if (tag.size() != kAeadTagBytes) {
    joined.reserve(body.size() + tag.size());
    joined.append(body).append(tag);
    // Fewer than 16 bytes in total cannot hold a tag, so this is reported as the cipher's open
    // failure.
    if (joined.size() < kAeadTagBytes)
      return fail<std::string>("QUOR_DECRYPTION_ERROR", cipher->open_failed);
    body = std::string_view(joined).substr(0, joined.size() - kAeadTagBytes);
    tag = std::string_view(joined).substr(joined.size() - kAeadTagBytes);
  }
  AeadOpened opened =
      aead_open(cipher->algorithm, key.value, sealed->nonce(), body, tag, sealed->aad());
  // An invalid-key status is reported as QUOR_ENCRYPTION_ERROR with the cipher's key message.
  // Every other non-ok status is a decryption error.
  if (opened.status == AeadStatus::kInvalidKey) {
    return fail<std::string>("QUOR_ENCRYPTION_ERROR", cipher->invalid_key);
  }
  if (opened.status != AeadStatus::kOk) {
    return fail<std::string>("QUOR_DECRYPTION_ERROR", cipher->open_failed);
  }
  return {std::move(opened.plaintext), nullptr};
}

Checked<ResponsePayload> encrypt_response_payload(const SessionKeyLookup& session_key,
                                                  std::string payload,
                                                  const v1::Envelope* envelope,
                                                  const v1::ContentEnvelope* content,
                                                  std::string content_type) {
  // Plain requests get a plain reply with the caller's content type. The checks that follow come
  // in the same order as in decrypt_request_payload.
  if (content == nullptr || content->encryption() == 0) {
    return {{std::move(payload), std::move(content_type)}, nullptr};
  }
  if (content->key_id().empty()) {
    return fail<ResponsePayload>("QUOR_SESSION_KEY_REQUIRED",
                                 "encrypted response requires content_envelope.key_id");
  }
  Checked<std::string> request_id = require_request_id(envelope, "encrypted response");
  if (!request_id.ok()) return pass_error<ResponsePayload>(request_id);
  Checked<std::string> key = session_key(content->key_id());
  if (!key.ok()) return pass_error<ResponsePayload>(key);
  // The nonce is drawn before the algorithm check, but its absence is reported only once the
  // cipher is known, so the message can name the cipher.
  const std::optional<std::string> nonce = random_bytes(kAeadNonceBytes);
  const std::optional<CipherTexts> cipher = cipher_texts(content->encryption());
  if (!cipher) {
    return fail<ResponsePayload>("QUOR_ENCRYPTION_UNSUPPORTED", "unsupported encryption algorithm");
  }
  // Without a fresh nonce nothing may be sealed: a reused one would expose the plaintexts.
  if (!nonce) return fail<ResponsePayload>("QUOR_ENCRYPTION_ERROR", cipher->seal_failed);
  // The request id is the associated data, which is exactly what decrypt_request_payload requires
  // of a payload's aad.
  AeadSealed sealed = aead_seal(cipher->algorithm, key.value, *nonce, payload, request_id.value);
  if (sealed.status == AeadStatus::kInvalidKey) {
    return fail<ResponsePayload>("QUOR_ENCRYPTION_ERROR", cipher->invalid_key);
  }
  if (sealed.status != AeadStatus::kOk) {
    return fail<ResponsePayload>("QUOR_ENCRYPTION_ERROR", cipher->seal_failed);
  }
  // The key id is written as kSessionKeyUriPrefix plus the normalized id. normalize_key_id on the
  // receiving side recovers the bare id.
  std::string key_uri(kSessionKeyUriPrefix);
  key_uri.append(normalize_key_id(content->key_id()));
  EncryptedPayload out;
  out.algorithm = content->encryption();
  out.key_id = key_uri;
  out.nonce = *nonce;
  out.ciphertext = sealed.ciphertext;
  out.auth_tag = sealed.tag;
  out.aad = request_id.value;
  // The caller's content_type is replaced by kEncryptedContentType, and the payload becomes the
  // encoded EncryptedPayload.
  return {{encode_encrypted_payload(out), std::string(kEncryptedContentType)}, nullptr};
}

}  // namespace quor::runtime::security
