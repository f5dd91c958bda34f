#pragma once
// Observe.Health: a cheap liveness and readiness probe of the whole runtime. It needs no tenant,
// reads the shared state only, and never fails.

#include <asio.hpp>
#include <chrono>

#include "quor/v1/observe.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

asio::awaitable<Outcome<v1::HealthResponse>> handle_health(const RuntimeContext& ctx,
                                                                v1::HealthRequest request,
                                                                OperationContext& call);

// The reply as seen at monotonic time `now`.
v1::HealthResponse health_reply(const RuntimeContext& ctx,
                                std::chrono::steady_clock::time_point now);

}  // namespace quor::runtime::observe
