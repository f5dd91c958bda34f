#pragma once
// The wire form of a package proof.

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"

namespace quor::runtime::capability {

v1::CapabilityPackageProof proof_message(const PackageProof& proof);

}  // namespace quor::runtime::capability
