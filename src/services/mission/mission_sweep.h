#pragma once
// The mission service's background pass: terminal missions past their retention.

#include <cstddef>
#include <cstdint>

#include "runtime/periodic.h"
#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

// Returns the number of missions removed.
std::size_t mission_pass(const RuntimeConfig& config, MissionState& state, std::int64_t now);

PeriodicTask mission_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::mission
