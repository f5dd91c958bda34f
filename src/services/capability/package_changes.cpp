// GetPackage, SignPackage, PromotePackage and DeprecatePackage.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/capability/capability_state.h"
#include "services/capability/package_compare.h"
#include "services/capability/package_proof.h"
#include "services/capability/packages.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// Used both when a key is absent and, in GetPackage, when it belongs to another tenant, so a
// caller cannot tell another tenant's versions from missing ones.
v1::Error package_not_found() {
  return error_new("QUOR_PACKAGE_NOT_FOUND", "package not found", false);
}

// What GetPackage answers with.
struct PackageView {
  // Shares the stored descriptor instead of copying it; the handler copies it into the reply only
  // once a match is found.
  std::shared_ptr<const v1::CapabilityDescriptor> descriptor;
  std::string payload_uri;
  PackageProof proof;
};

PackageView view_of(const CapabilityPackage& p) { return {p.descriptor, p.payload_uri, p.proof}; }

// The caller's package under `package_id` with the greatest version (then display key).
std::optional<PackageView> latest_package(const CapabilityState& cap, const std::string& tenant,
                                          const std::string& package_id) {
  // best_version and best_key hold the ordering keys of the current winner; while best is empty,
  // the first qualifying package is taken as is.
  std::optional<PackageView> best;
  std::string best_version;
  std::string best_key;
  cap.packages.for_each_read([&](const PackageKey& key, const CapabilityPackage& p) {
    // Packages of other tenants, packages without a descriptor and keys that is_latest_candidate
    // rejects for this id are never considered.
    if (p.tenant_id != tenant || !p.descriptor || !is_latest_candidate(key, package_id)) return;
    std::string display = package_display_key(key);
    const std::string& version = p.descriptor->version();
    // A candidate replaces the winner only when it ranks strictly greater, so on a tie the package
    // visited first stays.
    if (best && compare_package_candidates(version, display, best_version, best_key) !=
                    std::strong_ordering::greater) {
      return;
    }
    best = view_of(p);
    best_version = version;
    best_key = std::move(display);
  });
  return best;
}

// Refusal of Sign, Promote and Deprecate for a key that is absent or another tenant's.
template <typename R>
v1::Error refusal_of(const Owned<R>& owned) {
  // Called only when the entry is not the caller's: a missing key answers not found, and a key
  // held by another tenant answers with the tenant scope error.
  return owned.absent() ? package_not_found() : error_tenant_scope();
}

}  // namespace

asio::awaitable<Outcome<v1::GetPackageResponse>> handle_get_package(const RuntimeContext& ctx,
                                                                    v1::GetPackageRequest req,
                                                                    OperationContext& call) {
  v1::GetPackageResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  // On a failed opening, the reply goes back as open_call left it.
  if (!opening.ok()) co_return std::move(reply);
  const CapabilityState& cap = *ctx.state->capability;

  std::optional<PackageView> found;
  // An empty version asks for the latest of the caller's versions under this id; a given version
  // must match exactly.
  if (!req.version().empty()) {
    // Another tenant's version is reported exactly like a missing one.
    found = with_owned_entry_read(cap.packages, PackageKey{req.package_id(), req.version()},
                                  opening.tenant, package_tenant, view_of)
                .value;
  } else {
    found = latest_package(cap, opening.tenant, req.package_id());
  }
  if (!found) {
    *reply.mutable_error() = package_not_found();
    co_return std::move(reply);
  }
  *reply.mutable_descriptor_() = *found->descriptor;
  reply.set_payload_uri(found->payload_uri);
  *reply.mutable_proof() = proof_message(found->proof);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::SignPackageResponse>> handle_sign_package(const RuntimeContext& ctx,
                                                                      v1::SignPackageRequest req,
                                                                      OperationContext& call) {
  v1::SignPackageResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const Owned<void> owned = with_owned_entry_read(ctx.state->capability->packages,
                                                  PackageKey{req.package_id(), req.version()},
                                                  opening.tenant, package_tenant);
  if (!owned.mine()) {
    *reply.mutable_error() = refusal_of(owned);
    co_return std::move(reply);
  }
  // The signature text is built only from the requested id and version; the stored package is
  // checked for ownership and left unchanged.
  reply.set_signature("trust-sign:" + req.package_id() + ":" + req.version());
  // A key version of 0 becomes 1, and any other value is passed on: a request of 0 answers 1, and
  // a request of 3 answers 3.
  reply.set_signer_key_version(
      req.signer_key_version() == 0 ? 1u : static_cast<std::uint32_t>(req.signer_key_version()));
  // The signing time comes from the runtime clock when the reply is built; nothing records it on
  // the package.
  reply.set_signed_at_unix_ms(ctx.clock->now_unix_ms());
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::PromotePackageResponse>> handle_promote_package(
    const RuntimeContext& ctx, v1::PromotePackageRequest req, OperationContext& call) {
  v1::PromotePackageResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& channel = req.to_channel();
  // The lambda sets the stored package's channel through with_owned_entry, and the success reply
  // below is sent only when the entry is the caller's.
  const Owned<void> owned = with_owned_entry(
      ctx.state->capability->packages, PackageKey{req.package_id(), req.version()}, opening.tenant,
      package_tenant, [&channel](CapabilityPackage& p) { p.channel = channel; });
  if (!owned.mine()) {
    *reply.mutable_error() = refusal_of(owned);
    co_return std::move(reply);
  }
  // The reply echoes the requested channel, and the promotion time is read from the clock here
  // rather than stored.
  reply.set_channel(channel);
  reply.set_promoted_at_unix_ms(ctx.clock->now_unix_ms());
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::DeprecatePackageResponse>> handle_deprecate_package(
    const RuntimeContext& ctx, v1::DeprecatePackageRequest req, OperationContext& call) {
  v1::DeprecatePackageResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  // Setting the flag again on a package that is already deprecated leaves it deprecated.
  const Owned<void> owned = with_owned_entry(
      ctx.state->capability->packages, PackageKey{req.package_id(), req.version()}, opening.tenant,
      package_tenant, [](CapabilityPackage& p) { p.deprecated = true; });
  // On success the reply stays empty; only a refusal fills its error.
  if (!owned.mine()) *reply.mutable_error() = refusal_of(owned);
  co_return std::move(reply);
}

}  // namespace quor::runtime::capability
