#pragma once
// CreateMission: checks a plan and the nodes its steps name, and stores it as a Planned mission.
// Nothing runs until the mission is dispatched.

#include <asio/awaitable.hpp>

#include "quor/v1/mission.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace mission {

// Every refusal is a reply with `error`, state 0 and no id; the first failing check wins (tenant,
// the plan's checks, target nodes, then an id already in use by any tenant).
asio::awaitable<Outcome<v1::CreateMissionResponse>> handle_create_mission(
    const RuntimeContext& ctx, v1::CreateMissionRequest request, OperationContext& call);

}  // namespace mission
}  // namespace quor::runtime
