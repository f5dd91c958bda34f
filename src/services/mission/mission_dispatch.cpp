#include "services/mission/mission_dispatch.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/federation/federation_state.h"
#include "services/mission/mission_lookup.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

struct Prepared {
  std::optional<v1::Error> refusal;
  std::int32_t state = 0;
  std::int32_t step_state = 0;
  std::uint32_t max_parallel = 0;
  std::int32_t attempts = 0;
  // Set when a dispatch is to start.
  std::optional<MissionDispatch> dispatch;
};

Prepared prepare_dispatch(Mission& mission, const RuntimeConfig& config, std::int64_t now) {
  Prepared out;
  out.max_parallel = effective_parallelism(config, mission.max_parallel);
  if (mission.state != kMissionPlanned) {
    out.state = mission.state;
    out.refusal = invalid_state("mission cannot be dispatched from state " +
                                std::string(mission_state_name(mission.state)));
    return out;
  }
  mission.state = kMissionDispatching;
  mission.dispatched_at_unix_ms = now;
  if (mission.deadline_unix_ms > 0) {
    // A deadline already past still dispatches; the orchestrator aborts on it.
    mission.deadline_budget_ms = std::max<std::int64_t>(mission.deadline_unix_ms - now, 0);
  } else if (config.default_mission_deadline_ms > 0) {
    mission.deadline_unix_ms = now + config.default_mission_deadline_ms;
    mission.deadline_budget_ms = config.default_mission_deadline_ms;
  } else {
    mission.deadline_unix_ms = 0;
    mission.deadline_budget_ms = 0;
  }
  append_timeline_entry(mission, {"", "", "mission dispatched", now, kEventDispatched});
  out.state = kMissionDispatching;
  out.dispatch = MissionDispatch{mission.mission_id, mission.tenant_id,        mission.steps,
                                 mission.abort_flag, mission.deadline_unix_ms, out.max_parallel};
  return out;
}

Prepared prepare_retry(Mission& mission, const RuntimeConfig& config, const std::string& step_id,
                       const Clock& clock) {
  Prepared out;
  auto found = controllable_step(mission, step_id, "retry");
  if (auto* refusal = std::get_if<v1::Error>(&found)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  MissionStepRecord& step = *std::get<MissionStepRecord*>(found);
  if (step.state != kStepFailed) {
    out.step_state = step.state;
    out.refusal =
        invalid_state("cannot retry step in state " + std::string(step_state_name(step.state)));
    return out;
  }
  step.state = kStepPending;
  step.attempts += 1;
  step.error.clear();
  const std::int32_t attempts = step.attempts;
  if (mission.state == kMissionPartial) {
    mission.state = kMissionDispatching;
    mission.abort_flag->store(false);
    const std::int64_t now = clock.now_unix_ms();
    mission.dispatched_at_unix_ms = now;
    mission.finished_at_unix_ms = 0;
    mission.deadline_unix_ms =
        mission.deadline_budget_ms > 0 ? now + mission.deadline_budget_ms : 0;
    append_timeline_entry(mission,
                          {"", "", "re-dispatching after retry of step \"" + step_id + "\"", now,
                           kEventRedispatched});
    out.dispatch = MissionDispatch{mission.mission_id,
                                   mission.tenant_id,
                                   mission.steps,
                                   mission.abort_flag,
                                   mission.deadline_unix_ms,
                                   effective_parallelism(config, mission.max_parallel)};
  }
  append_timeline_entry(
      mission, {step_id, "", "step reset for retry (attempt " + std::to_string(attempts) + ")",
                clock.now_unix_ms(), kEventStepReset});
  out.state = mission.state;
  out.attempts = attempts;
  return out;
}

}  // namespace

std::uint32_t effective_parallelism(const RuntimeConfig& config, std::int32_t max_parallel) {
  const std::uint32_t cap = std::max<std::uint32_t>(config.max_mission_parallel_steps, 1);
  if (max_parallel <= 0) return cap;
  return std::min(static_cast<std::uint32_t>(max_parallel), cap);
}

std::uint64_t lookup_function_state_version(const RuntimeState& state, const std::string& tenant_id,
                                            const std::string& function_name) {
  std::uint64_t best = 0;
  state.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& in) {
    if (in.tenant_id != tenant_id) return;
    if (std::find(in.function_names.begin(), in.function_names.end(), function_name) ==
        in.function_names.end()) {
      return;
    }
    best = std::max(best, in.revision);
  });
  // Abilities that member runtimes of this tenant advertise to this hub count as well.
  state.federation->members.for_each_read(
      [&](const std::string&, const federation::FederationMember& member) {
        if (member.tenant_id != tenant_id) return;
        for (const v1::FederatedAbilitySummary& ability : member.abilities) {
          const auto& names = ability.function_names();
          if (std::find(names.begin(), names.end(), function_name) == names.end()) continue;
          best = std::max<std::uint64_t>(best, ability.state_version());
        }
      });
  return best;
}

StepTargets preselect_step_nodes(const RuntimeState& state, const MissionPlan& steps,
                                 const std::string& tenant_id, std::int64_t now) {
  StepTargets targets;
  targets.reserve(steps.size());
  for (const v1::MissionStep& step : steps) {
    targets.insert_or_assign(
        step.step_id(),
        StepTarget{lookup_function_state_version(state, tenant_id, step.function_name()), now});
  }
  return targets;
}

asio::awaitable<Outcome<v1::DispatchMissionResponse>> handle_dispatch_mission(
    const RuntimeContext& ctx, v1::DispatchMissionRequest request, OperationContext& call) {
  v1::DispatchMissionResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::int64_t now = ctx.clock->now_unix_ms();
  auto found = with_owned_entry(
      ctx.state->mission->missions, request.mission_id(), opening.tenant, mission_tenant,
      [&](Mission& mission) { return prepare_dispatch(mission, ctx.state->config, now); });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  Prepared& prepared = *found.value;
  reply.set_state(prepared.state);
  reply.set_max_parallel(static_cast<std::int32_t>(prepared.max_parallel));
  if (prepared.refusal) {
    *reply.mutable_error() = std::move(*prepared.refusal);
    co_return reply;
  }
  MissionDispatch& dispatch = *prepared.dispatch;
  StepTargets targets = preselect_step_nodes(*ctx.state, *dispatch.steps, dispatch.tenant_id, now);
  reply.set_ready_steps(static_cast<std::int32_t>(
      std::count_if(dispatch.steps->begin(), dispatch.steps->end(),
                    [](const v1::MissionStep& step) { return step.depends_on().empty(); })));
  start_mission_dispatch(ctx, std::move(dispatch), std::move(targets), "mission dispatched");
  co_return reply;
}

asio::awaitable<Outcome<v1::RetryStepResponse>> handle_retry_step(const RuntimeContext& ctx,
                                                                  v1::RetryStepRequest request,
                                                                  OperationContext& call) {
  v1::RetryStepResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  auto found = with_owned_entry(ctx.state->mission->missions, request.mission_id(), opening.tenant,
                                mission_tenant, [&](Mission& mission) {
                                  return prepare_retry(mission, ctx.state->config,
                                                       request.step_id(), *ctx.clock);
                                });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  Prepared& prepared = *found.value;
  if (prepared.refusal) {
    reply.set_state(prepared.step_state);
    *reply.mutable_error() = std::move(*prepared.refusal);
    co_return reply;
  }
  const std::int32_t attempts = prepared.attempts;
  publish_mission_event(
      ctx, {.mission_id = request.mission_id(),
            .step_id = request.step_id(),
            .message = "step reset for retry (attempt " + std::to_string(attempts) + ")",
            .event_type = kEventStepReset,
            .mission_state = prepared.state,
            .step_state = kStepPending});
  if (prepared.dispatch) {
    MissionDispatch& dispatch = *prepared.dispatch;
    StepTargets targets = preselect_step_nodes(*ctx.state, *dispatch.steps, dispatch.tenant_id,
                                               ctx.clock->now_unix_ms());
    start_mission_dispatch(ctx, std::move(dispatch), std::move(targets),
                           "re-dispatching after retry");
  }
  reply.set_state(kStepPending);
  co_return reply;
}

}  // namespace quor::runtime::mission
