#pragma once
// Starting a mission's execution: DispatchMission takes a Planned mission into Dispatching and
// starts its orchestrator; RetryStep puts one failed step back to Pending and, when the mission
// had ended Partial, starts a new dispatch of it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "quor/v1/mission.pb.h"
#include "services/common/operation.h"
#include "services/mission/mission_orchestrator.h"

namespace quor::runtime {

struct RuntimeConfig;
struct RuntimeContext;
struct RuntimeState;

namespace mission {

// The mission's `max_parallel` within 1 and the configured default (0 or negative: the default).
std::uint32_t effective_parallelism(const RuntimeConfig& config, std::int32_t max_parallel);

// The highest revision among the tenant's installs that offer `function_name`; 0 when none does.
std::uint64_t lookup_function_state_version(const RuntimeState& state, const std::string& tenant_id,
                                            const std::string& function_name);

// One target per step: its function's state version and the dispatch time.
StepTargets preselect_step_nodes(const RuntimeState& state, const MissionPlan& steps,
                                 const std::string& tenant_id, std::int64_t now);

asio::awaitable<Outcome<v1::DispatchMissionResponse>> handle_dispatch_mission(
    const RuntimeContext& ctx, v1::DispatchMissionRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::RetryStepResponse>> handle_retry_step(const RuntimeContext& ctx,
                                                                  v1::RetryStepRequest request,
                                                                  OperationContext& call);

}  // namespace mission
}  // namespace quor::runtime
