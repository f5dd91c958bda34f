#pragma once
// Counts of one tenant's records in the registries, each taken by one walk of its map, shard by
// shard: the counts of one call need not describe one moment.

#include <cstdint>
#include <string_view>

#include "state/runtime_state.h"

namespace quor::runtime::observe {

// Records whose tenant equals `tenant` byte for byte, in any state.
std::uint64_t count_tenant_nodes(const RuntimeState& state, std::string_view tenant);
std::uint64_t count_tenant_installs(const RuntimeState& state, std::string_view tenant);
std::uint64_t count_tenant_invocations(const RuntimeState& state, std::string_view tenant);
std::uint64_t count_tenant_missions(const RuntimeState& state, std::string_view tenant);
std::uint64_t count_tenant_streams(const RuntimeState& state, std::string_view tenant);

}  // namespace quor::runtime::observe
