#pragma once
// Invocation payloads sealed under negotiated session keys. A request's ContentEnvelope decides:
// `encryption` 0 means plain, 1 AES-256-GCM, 2 ChaCha20-Poly1305, and `key_id` names the session
// key. The envelope's request id is bound to every ciphertext as associated data.

#include <functional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "runtime/security/checked.h"

namespace quor::runtime::security {

inline constexpr std::string_view kEncryptedContentType = "application/x-quor-encrypted";
inline constexpr std::string_view kSessionKeyUriPrefix = "quor://keys/session/";

// The text after the last "/" when it is not empty, else the whole id.
std::string_view normalize_key_id(std::string_view key_id);

// The envelope's request id without surrounding white space; "QUOR_REQUEST_ID_REQUIRED" when
// there is none. `operation` is "encrypted request" or "encrypted response".
Checked<std::string> require_request_id(const v1::Envelope* envelope, std::string_view operation);

// The 32 key bytes of the live session key a key id names, or why there are none.
using SessionKeyLookup = std::function<Checked<std::string>(std::string_view key_id)>;

// The plain payload: `payload` unchanged when the request is not encrypted, else the opened
// EncryptedPayload it holds.
Checked<std::string> decrypt_request_payload(const SessionKeyLookup& session_key,
                                             std::string_view payload,
                                             const v1::Envelope* envelope,
                                             const v1::ContentEnvelope* content);

struct ResponsePayload {
  std::string payload;
  std::string content_type;
};

// The reply payload sealed as an EncryptedPayload labelled kEncryptedContentType, or unchanged
// with its own content type when the request is not encrypted.
Checked<ResponsePayload> encrypt_response_payload(const SessionKeyLookup& session_key,
                                                  std::string payload,
                                                  const v1::Envelope* envelope,
                                                  const v1::ContentEnvelope* content,
                                                  std::string content_type);

}  // namespace quor::runtime::security
