#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "quor/v1/capability.pb.h"

// Checks shared by the operations that publish packages.
namespace quor::bridge::capability {

// The signature bytes a request gives: absent when blank, else the standard base64 decoding.
// The development sentinel "__QUOR_EPHEMERAL_DO_NOT_USE_IN_PROD__" is refused unless
// QUOR_ALLOW_PLACEHOLDER_DEPLOY_SIGNATURE is exactly "1", "true" or "yes" (read at every call);
// it then stands for a fixed three-byte placeholder.
Expected<std::optional<std::string>> check_placeholder_signature(
    const std::optional<std::string>& text, std::string_view field);

// The proof a publish returned must name a payload: its URI and digest non-blank, its size > 0.
std::optional<std::string> check_publish_proof(const quor::v1::CapabilityPackageProof& proof);

}  // namespace quor::bridge::capability
