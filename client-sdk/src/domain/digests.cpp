/*
 * Produces the SHA-256 based texts the SDK sends: "sha256:"-tagged digests, the package
 * fingerprint built from a package's identifying values, and agent task ids. sha256 and hex are
 * shared helpers, and every public result here is lower-case hexadecimal derived from one SHA-256
 * computation.
 */
#include "domain/digests.h"

#include <openssl/sha.h>

#include <array>

#include "infra/call_context.h"

namespace quor::sdk {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// Writes two digits per byte, high nibble first, so 0xA5 becomes "a5".
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string sdk_sha256_tag(std::string_view bytes) {
  auto digest = sha256(bytes);
  return "sha256:" + hex(digest.data(), digest.size());
}

std::string sdk_package_fingerprint(std::string_view package_id, std::string_view version,
                                    std::string_view digest, std::string_view payload_uri,
                                    std::int64_t payload_size_bytes,
                                    std::string_view signature_fingerprint) {
  std::string text;
  // Each value is followed by a line feed, and the signature fingerprint ends the text with none.
  // For example ("p","1","d","u",5,"f") hashes the text "p\n1\nd\nu\n5\nf".
  for (std::string_view part : {package_id, version, digest, payload_uri}) {
    text.append(part);
    text.push_back('\n');
  }
  text += std::to_string(payload_size_bytes);
  text.push_back('\n');
  text.append(signature_fingerprint);
  return sdk_sha256_tag(text);
}

// A usable task id wins. Otherwise the first 12 bytes of the key's SHA-256 give 24 hex digits.
// With neither, the result is the empty text.
std::string derive_a2a_task_id(const std::optional<std::string>& task_id,
                               const std::optional<std::string>& idempotency_key) {
  if (auto trimmed = sdk_normalize_optional_text(task_id)) return *trimmed;
  if (auto key = sdk_normalize_optional_text(idempotency_key)) {
    auto digest = sha256(*key);
    return "a2a-task-" + hex(digest.data(), 12);
  }
  return std::string();
}

}  // namespace quor::sdk
