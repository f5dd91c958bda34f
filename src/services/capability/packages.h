#pragma once
// The package methods of CapabilityLifecycle: publication of an uploaded payload as one version
// of a package, and the reads and changes of published versions. A package version belongs to
// the tenant that published it; its content never changes after publication, only its release
// channel and its deprecated flag.

#include <asio/awaitable.hpp>

#include "quor/v1/capability.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {
struct RuntimeContext;
}  // namespace quor::runtime

namespace quor::runtime::capability {

// Checks the request, derives the signature and package fingerprints and the canonical proof,
// compares them with the client's proof and stores the package ("ability.published" audit
// entry). Publishing the same content again answers with the stored package and writes
// nothing; other content under a published package id and version is refused. An empty package
// id ends the call with INVALID_ARGUMENT; every other failure is a reply.
asio::awaitable<Outcome<v1::PublishPackageResponse>> handle_publish_package(
    const RuntimeContext& ctx, v1::PublishPackageRequest request, OperationContext& call);

// One version of the caller's package, or without a version the latest one by version order.
// Another tenant's package is reported as not found.
asio::awaitable<Outcome<v1::GetPackageResponse>> handle_get_package(const RuntimeContext& ctx,
                                                                    v1::GetPackageRequest request,
                                                                    OperationContext& call);

// A signing text for one version; nothing is stored.
asio::awaitable<Outcome<v1::SignPackageResponse>> handle_sign_package(
    const RuntimeContext& ctx, v1::SignPackageRequest request, OperationContext& call);

// Moves one version to the requested release channel, whatever channel it was in.
asio::awaitable<Outcome<v1::PromotePackageResponse>> handle_promote_package(
    const RuntimeContext& ctx, v1::PromotePackageRequest request, OperationContext& call);

// Marks one version deprecated; it stays readable and keeps its channel.
asio::awaitable<Outcome<v1::DeprecatePackageResponse>> handle_deprecate_package(
    const RuntimeContext& ctx, v1::DeprecatePackageRequest request, OperationContext& call);

}  // namespace quor::runtime::capability
