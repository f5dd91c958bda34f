#pragma once
// The stream service's background pass: sessions whose channels have all ended leave the map
// once their retention has passed since their last change.

#include <cstddef>
#include <cstdint>

#include "runtime/periodic.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::stream {

// Removes the sessions past `retention_ms` at `now`; returns how many.
std::size_t stream_sweep(StreamState& state, std::int64_t retention_ms, std::int64_t now);

PeriodicTask stream_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::stream
