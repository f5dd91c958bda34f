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

// How often the pass runs: at least once per retention period and once a minute, at most once a
// second.
std::int64_t stream_sweep_period_ms(std::int64_t retention_ms);

PeriodicTask stream_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::stream
