// The pure parts of signed envelopes: the signing text, the subject's owner, the refusal text.

#include "runtime/security/envelope.h"

#include "runtime/security/checked.h"

namespace quor::runtime::security {

// Each part becomes "<length>:<bytes>", so a colon inside a field cannot move a boundary:
// request_id "ab" contributes "2:ab" and an empty field "0:". The 21 bytes reserved per part cover
// a 20-digit length and its colon.
std::string canonical_signing_string(const SigningFields& fields) {
  const std::string_view parts[] = {
      fields.envelope_version, fields.request_id, fields.subject_id, fields.tenant_id,
      fields.canonical_uri,    fields.issued_at,  fields.nonce,      fields.payload_sha256};
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size() + 21;
  std::string out;
  out.reserve(total);
  for (std::string_view part : parts) {
    out.append(std::to_string(part.size())).push_back(':');
    out.append(part);
  }
  return out;
}

std::string_view default_envelope_version() { return "1"; }

std::optional<std::string> subject_owner_from_id(std::string_view subject_id) {
  std::vector<std::string_view> parts;
  // Splits on every colon; the last piece is pushed once no colon is left, so an id without colons
  // gives one part and is refused.
  for (;;) {
    const std::size_t colon = subject_id.find(':');
    parts.push_back(subject_id.substr(0, colon));
    if (colon == std::string_view::npos) break;
    subject_id.remove_prefix(colon + 1);
  }
  constexpr std::string_view kAgentPrefix = "agent.";
  if (parts.size() != 4 || parts[0] != "tolvane" || parts[2] != "reg" ||
      !parts[3].starts_with(kAgentPrefix)) {
    return std::nullopt;
  }
  // For "tolvane:public:reg:agent.ops" this returns "ops"; a last part of just "agent." returns an
  // empty owner.
  return std::string(parts[3].substr(kAgentPrefix.size()));
}

std::unique_ptr<v1::Error> error_signature_invalid(std::string_view reason) {
  return refuse("QUOR_TOLVANE_SIGNATURE_INVALID",
                std::string("tolvane signature verify failed: ").append(reason));
}

}  // namespace quor::runtime::security
