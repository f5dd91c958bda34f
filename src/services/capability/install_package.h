#pragma once
// From an install to the published package it was made from. The interop lookups and the
// execution binding read a capability's metadata through this one step.

#include <optional>

#include "services/capability/capability_state.h"

namespace quor::runtime {

struct RuntimeState;

namespace capability {

// A copy of the install's package, or nothing when it cannot be found or no longer matches.
// With a package id on the install, the package stored under (package id, install version) must
// belong to the install's tenant and match the digest and package fingerprint the install
// recorded (each only when recorded). Without one, the first package of the install's tenant
// whose descriptor has the install's capability name (and its version, when the install has
// one) is taken. Reads only.
std::optional<capability::CapabilityPackage> find_install_package(const RuntimeState& state,
                                                                  const CapabilityInstall& install);

}  // namespace capability
}  // namespace quor::runtime
