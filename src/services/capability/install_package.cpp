/*
 * Finds the published package an install was made from. With a package id it reads the exact
 * (package id, version) entry and checks tenant, digest and fingerprint. Without one it scans all
 * packages for the first one with the install's tenant, capability name and optional version.
 */
#include "services/capability/install_package.h"

#include "quor/v1/capability.pb.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

std::optional<capability::CapabilityPackage> find_install_package(
    const RuntimeState& state, const CapabilityInstall& install) {
  const auto& packages = state.capability->packages;
  if (!install.package_id.empty()) {
    return packages.with_entry_read(
        {install.package_id, install.version},
        [&install](const capability::CapabilityPackage* package)
            -> std::optional<capability::CapabilityPackage> {
          // A package stored under the same key for another tenant is treated as absent.
          if (package == nullptr || package->tenant_id != install.tenant_id) return std::nullopt;
          if (!install.package_digest.empty() && install.package_digest != package->digest) {
            return std::nullopt;
          }
          if (!install.package_fingerprint.empty() &&
              install.package_fingerprint != package->proof.package_fingerprint) {
            return std::nullopt;
          }
          return *package;
        });
  }
  std::optional<capability::CapabilityPackage> found;
  // `any_of_read` stops at the first callback that returns true, so "first" follows the registry's
  // iteration order. The match is copied out before returning.
  packages.any_of_read([&](const capability::PackageKey&, const capability::CapabilityPackage& p) {
    if (p.tenant_id != install.tenant_id || !p.descriptor ||
        p.descriptor->name() != install.ability_name ||
        (!install.version.empty() && p.descriptor->version() != install.version)) {
      return false;
    }
    found = p;
    return true;
  });
  return found;
}

}  // namespace quor::runtime::capability
