/*
 * Checks the signature field of a publish request and the proof a publish returns. A non-blank
 * signature is decoded as base64, except the development sentinel, which maps to a fixed
 * placeholder only when an environment variable permits it; the proof check gives the first
 * missing part as error text, or nothing when all are present.
 */
#include "control/capability/publish_checks.h"

#include <cstdlib>

#include "common/raw_call_args.h"
#include "common/result_envelope.h"

namespace quor::bridge::capability {
namespace {

constexpr std::string_view kSentinel = "__QUOR_EPHEMERAL_DO_NOT_USE_IN_PROD__";
constexpr std::string_view kPlaceholderSignature = "\x51\x50\x48";

bool placeholder_allowed() {
  // Read at every call, so a change to the variable applies to the next request. Only exactly "1",
  // "true" or "yes" allow it; "TRUE" or "on" do not.
  const char* value = std::getenv("QUOR_ALLOW_PLACEHOLDER_DEPLOY_SIGNATURE");
  if (value == nullptr) return false;
  std::string_view allowed(value);
  return allowed == "1" || allowed == "true" || allowed == "yes";
}

// Empty or white-space-only text counts as blank.
bool blank(const std::string& text) { return !normalize_optional_text(text).has_value(); }

}  // namespace

Expected<std::optional<std::string>> check_placeholder_signature(
    const std::optional<std::string>& text, std::string_view field) {
  using Result = Expected<std::optional<std::string>>;
  auto trimmed = normalize_optional_text(text);
  if (!trimmed) return std::optional<std::string>();
  // The sentinel is compared after trimming, so surrounding white space still matches it; any
  // other text must decode as base64.
  if (*trimmed != kSentinel) return decode_optional_base64(trimmed, field);
  if (!placeholder_allowed()) {
    return Result::failure(
        "placeholder deploy signature sentinel detected in " + std::string(field) +
        ". This is not allowed in production. Set env var "
        "QUOR_ALLOW_PLACEHOLDER_DEPLOY_SIGNATURE=1 to permit ephemeral signatures in "
        "development/demo mode.");
  }
  return std::optional<std::string>(std::string(kPlaceholderSignature));
}

std::optional<std::string> check_publish_proof(const quor::v1::CapabilityPackageProof& proof) {
  // Checked in this order, and only the first failure is reported.
  if (blank(proof.payload_uri())) {
    return std::string("publish_capability returned empty proof.payload_uri");
  }
  if (blank(proof.payload_digest())) {
    return std::string("publish_capability returned empty proof.payload_digest");
  }
  // Zero is refused as well as negative sizes.
  if (proof.payload_size_bytes() <= 0) {
    return std::string("publish_capability returned non-positive proof.payload_size_bytes");
  }
  return std::nullopt;
}

}  // namespace quor::bridge::capability
