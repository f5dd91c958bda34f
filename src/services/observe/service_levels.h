#pragma once
// GetNetworkHealth, GetSLOStatus and GetBurnRate: read-only summaries of one tenant's nodes and
// work. The objectives, windows and thresholds are fixed constants.

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "quor/v1/observe.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

// The sample at index min(floor(n * 0.99), n - 1) of the ascending order; 0 for no samples.
double p99(std::vector<double> samples);

asio::awaitable<Outcome<v1::GetNetworkHealthResponse>> handle_get_network_health(
    const RuntimeContext& ctx, v1::GetNetworkHealthRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetSloStatusResponse>> handle_get_slo_status(
    const RuntimeContext& ctx, v1::GetSloStatusRequest request, OperationContext& call);

// Failures are invocations that failed or timed out; cancelled ones are not failures.
asio::awaitable<Outcome<v1::GetBurnRateResponse>> handle_get_burn_rate(
    const RuntimeContext& ctx, v1::GetBurnRateRequest request, OperationContext& call);

}  // namespace quor::runtime::observe
