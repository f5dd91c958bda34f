#pragma once
// The control plane's background pass: node liveness (suspect, then removal).

#include <asio/awaitable.hpp>

#include "runtime/periodic.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

// One pass at the context clock's current time.
asio::awaitable<void> heartbeat_pass(const RuntimeContext& ctx);

PeriodicTask heartbeat_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::control_plane
