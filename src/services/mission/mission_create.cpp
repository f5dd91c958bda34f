#include "services/mission/mission_create.h"

#include <memory>
#include <optional>
#include <utility>

#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane_state.h"
#include "services/mission/mission_events.h"
#include "services/mission/mission_validation.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

// A step's target node must be registered to the mission's tenant; its state plays no part.
std::optional<v1::Error> check_target_nodes(const RuntimeState& state, const MissionPlan& steps,
                                            const std::string& tenant) {
  for (const v1::MissionStep& step : steps) {
    if (step.target_node_id().empty()) continue;
    const auto node = with_owned_entry_read(state.control_plane->nodes, step.target_node_id(),
                                            tenant, node_record_tenant);
    if (node.absent()) {
      return error_from_string(kCodeNodeNotFound,
                               "step \"" + step.step_id() + "\" references target_node_id \"" +
                                   step.target_node_id() + "\" which does not exist");
    }
    if (node.other_tenant()) return error_tenant_scope();
  }
  return std::nullopt;
}

Mission planned_mission(const RuntimeConfig& config, const v1::CreateMissionRequest& request,
                        std::string tenant, std::string mission_id, std::int64_t now,
                        std::shared_ptr<const MissionPlan> plan) {
  Mission mission;
  mission.tenant_id = std::move(tenant);
  mission.mission_id = std::move(mission_id);
  mission.step_records.reserve(plan->size());
  for (const v1::MissionStep& step : *plan) {
    mission.step_records.push_back({step.step_id(), step.step_name(), step.target_node_id()});
  }
  mission.steps = std::move(plan);
  mission.timeline.push_back({"", "", "mission planned", now, kEventPlanned});
  mission.metadata.insert(request.metadata().begin(), request.metadata().end());
  mission.created_at_unix_ms = now;
  mission.max_timeline_entries = config.max_mission_timeline_entries;
  mission.max_admission_records = config.max_mission_admission_records;
  if (request.has_constraints()) {
    mission.deadline_unix_ms = request.constraints().deadline_unix_ms();
    mission.max_parallel = request.constraints().max_parallel();
  } else {
    mission.max_parallel = static_cast<std::int32_t>(config.max_mission_parallel_steps);
  }
  return mission;
}

}  // namespace

asio::awaitable<Outcome<v1::CreateMissionResponse>> handle_create_mission(
    const RuntimeContext& ctx, v1::CreateMissionRequest request, OperationContext& call) {
  v1::CreateMissionResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  RuntimeState& state = *ctx.state;
  auto plan =
      std::make_shared<MissionPlan>(std::make_move_iterator(request.mutable_steps()->begin()),
                                    std::make_move_iterator(request.mutable_steps()->end()));
  std::optional<v1::Error> refusal = validate_mission_steps(*plan, state.config.max_mission_steps);
  if (!refusal) refusal = check_target_nodes(state, *plan, opening.tenant);
  if (refusal) {
    *reply.mutable_error() = std::move(*refusal);
    co_return reply;
  }
  std::string mission_id =
      request.mission_id().empty() ? new_prefixed_id("mission") : request.mission_id();
  const std::int64_t now = ctx.clock->now_unix_ms();
  if (!state.mission->missions.try_insert(
          mission_id, planned_mission(state.config, request, opening.tenant, mission_id, now,
                                      std::move(plan)))) {
    *reply.mutable_error() = error_from_string("QUOR_MISSION_ALREADY_EXISTS",
                                               "mission \"" + mission_id + "\" already exists");
    co_return reply;
  }
  publish_mission_event(ctx, {.mission_id = mission_id,
                              .message = "mission planned",
                              .event_type = kEventPlanned,
                              .mission_state = kMissionPlanned});
  reply.set_state(kMissionPlanned);
  reply.set_mission_id(std::move(mission_id));
  co_return reply;
}

}  // namespace quor::runtime::mission
