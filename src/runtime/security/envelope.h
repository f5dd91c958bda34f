#pragma once
// Signed identity envelopes of invocations: eight "tolvane." entries of the request metadata
// carrying an Ed25519 signature over a canonical signing text. A request without
// "tolvane.resource_uri" is not signed and passes untouched.

#include <google/protobuf/map.h>

#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "runtime/security/checked.h"
#include "runtime/security/resource_uri.h"

namespace quor::runtime::security {

using Metadata = google::protobuf::Map<std::string, std::string>;

// The fields of the canonical signing text, in signing order.
struct SigningFields {
  std::string_view envelope_version;
  std::string_view request_id;
  std::string_view subject_id;
  std::string_view tenant_id;
  std::string_view canonical_uri;
  std::string_view issued_at;  // decimal rendering of the parsed time
  std::string_view nonce;
  std::string_view payload_sha256;
};

// Each field as "<byte length>:<bytes>", concatenated without separators.
std::string canonical_signing_string(const SigningFields& fields);

// "1": the version signed when the envelope names none.
std::string_view default_envelope_version();

// The owner of a subject "tolvane:<visibility>:reg:agent.<owner>" (owner may be empty).
std::optional<std::string> subject_owner_from_id(std::string_view subject_id);

// "QUOR_TOLVANE_SIGNATURE_INVALID" "tolvane signature verify failed: <reason>".
std::unique_ptr<v1::Error> error_signature_invalid(std::string_view reason);

}  // namespace quor::runtime::security
