#pragma once
// The order-independent fingerprint of a member's ability inventory: it moves only when an
// ability's name, node, version, state or state version changes, or one comes or goes.

#include <cstddef>
#include <cstdint>

#include "quor/v1/federation.pb.h"

namespace quor::runtime::federation {

// SipHash-1-3 under the all-zero key.
std::uint64_t siphash13_zero_key(const void* data, std::size_t len);

std::uint64_t state_fingerprint(
    const google::protobuf::RepeatedPtrField<v1::FederatedAbilitySummary>& abilities);

}  // namespace quor::runtime::federation
