#pragma once
// InstallCapability: the install pipeline. It proves that a published package's payload in the
// payload store still is what the package's proof says, lays the package out for the node below
// the ability install root, runs the package's optional bootstrap command and registers a new
// install in state 5, with its capability event and audit entry. Refusals travel in the reply's
// `error`; only a background task that fails ends the call with INTERNAL.

#include <asio/awaitable.hpp>
#include <string_view>

#include "services/common/operation.h"

namespace quor::v1 {
class Error;
class InstallCapabilityRequest;
class InstallCapabilityResponse;
class ResponseHeader;
}  // namespace quor::v1

namespace quor::runtime {

struct RuntimeContext;

namespace capability {

// Where the install pipeline logs.
inline constexpr std::string_view kInstallLogTarget =
    "quor_runtime::services::capability::rpc_install";

// A refused install: the header, the error, no install id, state 0, no proof.
v1::InstallCapabilityResponse install_error_reply(const v1::ResponseHeader& header,
                                                  v1::Error error);

// The whole pipeline. Checks, in order: the caller's tenant; the package (by package id and
// version) and its tenant; the reference's digest; the expected proof (when given); the node and
// its tenant; the payload record, its tenant, digest and size; the stored file's SHA-256 and
// size; the signature and package fingerprints. Then the layout, the bootstrap command and the
// registration. Installs of the same ability root take turns from the layout on.
asio::awaitable<Outcome<v1::InstallCapabilityResponse>> perform_install(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call);

// The InstallCapability handler: awaits `perform_install` and returns what it returns.
asio::awaitable<Outcome<v1::InstallCapabilityResponse>> handle_install_capability(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call);

}  // namespace capability
}  // namespace quor::runtime
