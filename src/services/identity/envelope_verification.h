#pragma once
// Verification of the signed identity envelopes of invocations against the tenant's registered
// node keys and the nonce cache.

#include <optional>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "runtime/security/checked.h"
#include "runtime/security/envelope.h"
#include "runtime/security/resource_uri.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

// Null when `public_key` is an active Ed25519 key of a node of `tenant` owned by the subject's
// owner; otherwise the QUOR_TOLVANE_* error saying why not.
std::unique_ptr<v1::Error> check_subject_key_trusted(const RuntimeState& state,
                                                     std::string_view tenant,
                                                     std::string_view subject_id,
                                                     std::string_view public_key);

// Verifies the signed envelope of an invocation. `request_id` is the reply header's request id;
// `envelope` and `target` are null when the request has none. Success holds the resource, or
// nothing for an unsigned request. The nonce is remembered only when every other check passed.
security::Checked<std::optional<security::VerifiedResource>> verify_identity_envelope(
    const RuntimeContext& ctx, const v1::Envelope* envelope, std::string_view request_id,
    const v1::InvocationTarget* target, std::string_view function_name, std::string_view arguments,
    const security::Metadata& metadata);

}  // namespace quor::runtime::identity
