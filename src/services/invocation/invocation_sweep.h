#pragma once
// The invocation service's background pass: finished invocations past their retention.

#include <cstdint>

#include "runtime/periodic.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

void invocation_pass(const RuntimeConfig& config, InvocationState& state, std::int64_t now);

PeriodicTask invocation_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::invocation
