#pragma once
// The read-only mission methods: one mission's state and steps, its timeline, its per-node
// telemetry, and the tenant's missions newest first in pages.

#include <asio/awaitable.hpp>

#include "quor/v1/mission.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace mission {

// The lookups answer QUOR_MISSION_NOT_FOUND, or QUOR_FORBIDDEN_TENANT_SCOPE for another
// tenant's mission, with every other reply field empty.
asio::awaitable<Outcome<v1::GetMissionResponse>> handle_get_mission(const RuntimeContext& ctx,
                                                                    v1::GetMissionRequest request,
                                                                    OperationContext& call);

asio::awaitable<Outcome<v1::GetMissionTimelineResponse>> handle_get_mission_timeline(
    const RuntimeContext& ctx, v1::GetMissionTimelineRequest request, OperationContext& call);

// Steps grouped by node ("unassigned" without one), sorted by node id in byte order.
asio::awaitable<Outcome<v1::GetMissionTelemetryResponse>> handle_get_mission_telemetry(
    const RuntimeContext& ctx, v1::GetMissionTelemetryRequest request, OperationContext& call);

// Newest first (ties: greater id first). A cursor names the last mission of the previous page;
// one that names no listed mission restarts the listing and says so.
asio::awaitable<Outcome<v1::ListMissionsResponse>> handle_list_missions(
    const RuntimeContext& ctx, v1::ListMissionsRequest request, OperationContext& call);

}  // namespace mission
}  // namespace quor::runtime
