#pragma once
// The background passes of every service, for the periodic runner to run until shutdown.

#include <vector>

#include "runtime/periodic.h"
#include "state/runtime_state.h"

namespace quor::runtime {

std::vector<PeriodicTask> background_tasks(const RuntimeContext& ctx);

}  // namespace quor::runtime
