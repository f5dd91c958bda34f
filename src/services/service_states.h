#pragma once
// Builds the runtime's shared state with the state of every service.

#include <memory>

#include "state/runtime_state.h"

namespace quor::runtime {

// Throws std::invalid_argument as RuntimeState's constructor does for an invalid configuration.
std::shared_ptr<RuntimeState> make_runtime_state(RuntimeConfig config);

}  // namespace quor::runtime
