/*
 * Signs ability invocations with Ed25519 keys derived from a tenant, a subject and a deployment
 * domain tag read from the environment. derive_signing_identity maps a subject to its key subject,
 * and derive_signing_key hashes that into the 32-byte seed and exports the public key.
 * build_signed_metadata hashes the payload, draws a nonce and canonicalises the resource URI
 * through parse_resource_uri. It then signs the length-prefixed text from signed_text and emits
 * the "tolvane." metadata entries. The seed lives in SdkSigningIdentity, which cannot be copied
 * and wipes the seed when destroyed.
 */
#include "domain/request_signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "domain/resource_uri.h"

namespace quor::sdk {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key is rebuilt from the seed on every call; a setup failure throws rather than returning
// text.
PkeyPtr private_key(const SdkSigningIdentity& identity) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity.seed.data(),
                                           identity.seed.size()),
              &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key setup failed");
  return key;
}

std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, so "é" (two bytes) counts as one. This
// makes the 26-character rule count characters, not bytes.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Milliseconds since the Unix epoch as decimal text; a clock before the epoch gives "0".
std::string issued_at_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// Prefixes each item with its byte length, so "abc" becomes "3:abc". Items that contain ":" cannot
// be confused with item boundaries.
void append_item(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out.push_back(':');
  out.append(text);
}

}  // namespace

std::optional<std::string> signing_domain_tag(std::string& refusal) {
  const char* value = std::getenv(kSigningDomainTagVariable);
  if (value == nullptr || utf8_length(value) != kSigningDomainTagLength) {
    refusal = std::string("signing domain tag is not configured: set ") +
              kSigningDomainTagVariable + " to a text of exactly 26 characters";
    return std::nullopt;
  }
  return std::string(value);
}

SdkSigningIdentity::~SdkSigningIdentity() { OPENSSL_cleanse(seed.data(), seed.size()); }

// The subject is split on every ":", keeping empty parts, so "a::b" has three parts. Only a
// four-part subject can take the remapped path.
void derive_signing_identity(std::string_view subject, std::string_view tenant,
                             std::string_view domain_tag, SdkSigningIdentity& identity) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = subject.find(':', start);
    parts.push_back(subject.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // Only the visibility part is matched case-insensitively; "tolvane", "reg" and the "agent."
  // prefix must match exactly.
  auto is_pub = [](std::string_view text) {
    if (text.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (c != "pub"[i]) return false;
    }
    return true;
  };
  if (parts.size() == 4 && parts[0] == "tolvane" && is_pub(parts[1]) && parts[2] == "reg" &&
      parts[3].substr(0, 6) == "agent.") {
    const std::string key_subject = "tolvane:org:reg:agent." + std::string(parts[3].substr(6));
    derive_signing_key(key_subject, tenant, domain_tag, identity);
    return;
  }
  derive_signing_key(subject, tenant, domain_tag, identity);
}

// The seed is the SHA-256 of "tenant:key_subject:domain_tag", so the same three inputs always give
// the same key pair.
void derive_signing_key(std::string_view key_subject, std::string_view tenant,
                        std::string_view domain_tag, SdkSigningIdentity& identity) {
  std::string material;
  material.append(tenant).append(":").append(key_subject).append(":").append(domain_tag);
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(),
         identity.seed.data());
  // The joined material is wiped as soon as the seed is taken from it.
  OPENSSL_cleanse(material.data(), material.size());
  auto key = private_key(identity);
  unsigned char public_key[32];
  std::size_t length = sizeof public_key;
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key, &length) != 1) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  identity.public_key =
      base64url_unpadded(std::string_view(reinterpret_cast<const char*>(public_key), length));
}

// The leading "1" is the envelope version, the same value sent as "tolvane.envelope_version".
std::string signed_text(std::string_view request_id, std::string_view subject,
                        std::string_view tenant, std::string_view canonical_uri,
                        std::string_view issued_at, std::string_view nonce,
                        std::string_view payload_sha256) {
  std::string out;
  for (std::string_view item : {std::string_view("1"), request_id, subject, tenant, canonical_uri,
                                issued_at, nonce, payload_sha256}) {
    append_item(out, item);
  }
  return out;
}

// Throws when hashing setup, randomness or signing fails. It returns failure text only when the
// resource URI is refused, and in that case `metadata` is left as it was.
std::optional<std::string> build_signed_metadata(
    std::string_view request_id, std::string_view tenant, std::string_view subject,
    std::string_view resource_uri, std::string_view payload, const SdkSigningIdentity& identity,
    std::string& canonical_uri, std::map<std::string, std::string>& metadata) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  // The payload digest is bare lower-case hex here, without the "sha256:" prefix.
  const std::string payload_sha256 = lower_hex(digest, sizeof digest);
  const std::string issued_at = issued_at_text();
  unsigned char nonce_bytes[16];
  if (RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) {
    throw std::runtime_error("random source failed");
  }
  const std::string nonce =
      base64url_unpadded(std::string_view(reinterpret_cast<const char*>(nonce_bytes), 16));
  // This fills `canonical_uri`, and it is the canonical form, not the caller's URI, that is signed
  // and sent.
  if (auto refused = parse_resource_uri(resource_uri, tenant, canonical_uri)) return refused;

  const std::string text =
      signed_text(request_id, subject, tenant, canonical_uri, issued_at, nonce, payload_sha256);
  auto key = private_key(identity);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t signature_length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &signature_length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }

  // Existing entries are dropped only after signing has succeeded, so the map holds exactly the
  // eight signed entries.
  metadata.clear();
  metadata["tolvane.subject_id"] = std::string(subject);
  metadata["tolvane.resource_uri"] = canonical_uri;
  metadata["tolvane.envelope_version"] = "1";
  metadata["tolvane.issued_at_unix_ms"] = issued_at;
  metadata["tolvane.nonce"] = nonce;
  metadata["tolvane.payload_sha256"] = payload_sha256;
  metadata["tolvane.signature"] = base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(signature), signature_length));
  metadata["tolvane.public_key"] = identity.public_key;
  return std::nullopt;
}

// Emits one character per complete 6 bits and pads a leftover group with zero bits, without "=".
// For example, the single byte 0xFF gives "_w". Only the low bits of `bits` are ever read, so its
// growth past 32 bits does not matter.
std::string base64url_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

}  // namespace quor::sdk
