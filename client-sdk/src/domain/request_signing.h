#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Signing of ability invocations: the "tolvane." metadata entries and the Ed25519 key derived
// per (subject, tenant) under the deployment's signing domain tag.
namespace quor::sdk {

inline constexpr const char* kSigningDomainTagVariable = "QUOR_SPINDREL_SIGNING_DOMAIN_TAG";
inline constexpr std::size_t kSigningDomainTagLength = 26;

// The deployment's tag from the environment; nullopt with `refusal` set when it is absent or
// not exactly 26 characters. There is no built-in tag.
std::optional<std::string> signing_domain_tag(std::string& refusal);

// The key material of one (subject, tenant): the public key in unpadded base64url, and the
// private seed, which is wiped when the identity is dropped.
struct SdkSigningIdentity {
  SdkSigningIdentity() = default;
  SdkSigningIdentity(const SdkSigningIdentity&) = delete;
  SdkSigningIdentity& operator=(const SdkSigningIdentity&) = delete;
  ~SdkSigningIdentity();

  std::string public_key;
  std::array<unsigned char, 32> seed{};
};

// A public agent ("tolvane:pub:reg:agent.<id>") signs with the key of its organisation form.
void derive_signing_identity(std::string_view subject, std::string_view tenant,
                             std::string_view domain_tag, SdkSigningIdentity& identity);
void derive_signing_key(std::string_view key_subject, std::string_view tenant,
                        std::string_view domain_tag, SdkSigningIdentity& identity);

// The signed text: eight items, each its byte length, ":" and the text, run together.
std::string signed_text(std::string_view request_id, std::string_view subject,
                        std::string_view tenant, std::string_view canonical_uri,
                        std::string_view issued_at, std::string_view nonce,
                        std::string_view payload_sha256);

// The eight "tolvane." entries for one request. Fails only with the resource URI check's text.
std::optional<std::string> build_signed_metadata(
    std::string_view request_id, std::string_view tenant, std::string_view subject,
    std::string_view resource_uri, std::string_view payload, const SdkSigningIdentity& identity,
    std::string& canonical_uri, std::map<std::string, std::string>& metadata);

std::string base64url_unpadded(std::string_view bytes);

}  // namespace quor::sdk
