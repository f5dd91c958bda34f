#include "services/mission/mission_controls.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "services/common/opening.h"
#include "services/mission/mission_lookup.h"
#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

// What a control did under the mission's guard: the refusal with the state to report, or the
// counts of the change.
struct Controlled {
  std::optional<v1::Error> refusal;
  std::int32_t state = 0;
  std::int32_t count = 0;
  std::int32_t completed = 0;
  std::int32_t mission_state = 0;
};

struct TerminalVerb {
  std::int32_t target;
  std::string_view verb;
  std::string_view past;
  std::int32_t kind;
  std::string_view event_message;
};

constexpr TerminalVerb kCancel{kMissionCancelled, "cancel", "cancelled", kEventCancelled,
                               "mission cancelled"};
constexpr TerminalVerb kAbort{kMissionAborted, "abort", "aborted", kEventAborted,
                              "mission aborted"};

// Cancel and abort: every step not Completed ends Cancelled.
Controlled finish_mission_terminal(Mission& mission, const TerminalVerb& how, std::int64_t now) {
  Controlled out;
  if (mission_terminal(mission.state)) {
    out.state = mission.state;
    out.refusal = invalid_state("cannot " + std::string(how.verb) + " mission in state " +
                                std::string(mission_state_name(mission.state)));
    return out;
  }
  mission.state = how.target;
  mission.abort_flag->store(true);
  mission.finished_at_unix_ms = now;
  for (MissionStepRecord& step : mission.step_records) {
    if (step.state == kStepCompleted) {
      ++out.completed;
    } else {
      step.state = kStepCancelled;
      ++out.count;
    }
  }
  const std::string past(how.past);
  append_timeline_entry(
      mission, {"", "",
                "mission " + past + " (" + std::to_string(out.count) + " steps " + past + ", " +
                    std::to_string(out.completed) + " already completed)",
                now, how.kind});
  out.state = how.target;
  return out;
}

template <typename Request, typename Reply>
asio::awaitable<std::pair<Reply, Controlled>> terminal_call(const RuntimeContext& ctx,
                                                            const Request& request,
                                                            OperationContext& call,
                                                            TerminalVerb how) {
  std::pair<Reply, Controlled> result;
  Reply& reply = result.first;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return result;
  const std::int64_t now = ctx.clock->now_unix_ms();
  auto found = with_owned_entry(
      ctx.state->mission->missions, request.mission_id(), opening.tenant, mission_tenant,
      [&](Mission& mission) { return finish_mission_terminal(mission, how, now); });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return result;
  }
  Controlled& done = result.second = std::move(*found.value);
  reply.set_state(done.state);
  if (done.refusal) {
    *reply.mutable_error() = std::move(*done.refusal);
    co_return result;
  }
  publish_mission_event(ctx, {.mission_id = request.mission_id(),
                              .message = how.event_message,
                              .event_type = how.kind,
                              .mission_state = how.target});
  co_return result;
}

Controlled rollback(Mission& mission, std::int64_t now) {
  Controlled out;
  out.state = mission.state;
  if (mission_terminal(mission.state)) {
    out.refusal = invalid_state("cannot rollback mission in terminal state " +
                                std::string(mission_state_name(mission.state)));
    return out;
  }
  if (mission.state == kMissionPlanned) {
    out.refusal = invalid_state("cannot rollback a mission that was never dispatched");
    return out;
  }
  mission.abort_flag->store(true);
  for (MissionStepRecord& step : mission.step_records) {
    if (step.state == kStepCancelled || step.state == kStepSkipped) continue;
    if (step.state == kStepCompleted) ++out.completed;
    step.state = kStepCancelled;
    ++out.count;
  }
  mission.state = kMissionRolledBack;
  mission.finished_at_unix_ms = now;
  append_timeline_entry(
      mission, {"", "",
                "mission force-terminated: " + std::to_string(out.count) + " steps cancelled (" +
                    std::to_string(out.completed) +
                    " were completed with side effects \u2014 no built-in compensation; external "
                    "rollback required)",
                now, kEventRolledBack});
  out.state = kMissionRolledBack;
  return out;
}

Controlled skip(Mission& mission, const std::string& step_id, std::int64_t now) {
  Controlled out;
  auto found = controllable_step(mission, step_id, "skip");
  if (auto* refusal = std::get_if<v1::Error>(&found)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  MissionStepRecord& step = *std::get<MissionStepRecord*>(found);
  if (step.state != kStepPending && step.state != kStepFailed) {
    out.state = step.state;
    out.refusal =
        invalid_state("cannot skip step in state " + std::string(step_state_name(step.state)));
    return out;
  }
  step.state = kStepSkipped;
  append_timeline_entry(mission, {step_id, "", "step skipped", now, kEventStepSkipped});
  // The event reports the mission's state, which a skip leaves as it was.
  out.mission_state = mission.state;
  out.state = kStepSkipped;
  return out;
}

}  // namespace

asio::awaitable<Outcome<v1::CancelMissionResponse>> handle_cancel_mission(
    const RuntimeContext& ctx, v1::CancelMissionRequest request, OperationContext& call) {
  auto result = co_await terminal_call<v1::CancelMissionRequest, v1::CancelMissionResponse>(
      ctx, request, call, kCancel);
  v1::CancelMissionResponse& reply = result.first;
  if (!reply.has_error()) {
    reply.set_cancelled_steps(result.second.count);
    reply.set_completed_steps(result.second.completed);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::AbortMissionResponse>> handle_abort_mission(
    const RuntimeContext& ctx, v1::AbortMissionRequest request, OperationContext& call) {
  auto result = co_await terminal_call<v1::AbortMissionRequest, v1::AbortMissionResponse>(
      ctx, request, call, kAbort);
  v1::AbortMissionResponse& reply = result.first;
  if (!reply.has_error()) reply.set_cancelled_steps(result.second.count);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::RollbackMissionResponse>> handle_rollback_mission(
    const RuntimeContext& ctx, v1::RollbackMissionRequest request, OperationContext& call) {
  v1::RollbackMissionResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::int64_t now = ctx.clock->now_unix_ms();
  auto found =
      with_owned_entry(ctx.state->mission->missions, request.mission_id(), opening.tenant,
                       mission_tenant, [&](Mission& mission) { return rollback(mission, now); });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  Controlled& done = *found.value;
  reply.set_state(done.state);
  if (done.refusal) {
    *reply.mutable_error() = std::move(*done.refusal);
    co_return reply;
  }
  publish_mission_event(ctx, {.mission_id = request.mission_id(),
                              .message = "mission rolled back",
                              .event_type = kEventRolledBack,
                              .mission_state = kMissionRolledBack});
  reply.set_completed_steps(done.completed);
  reply.set_compensation_required_steps(done.completed);
  co_return reply;
}

asio::awaitable<Outcome<v1::SkipStepResponse>> handle_skip_step(const RuntimeContext& ctx,
                                                                v1::SkipStepRequest request,
                                                                OperationContext& call) {
  v1::SkipStepResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::int64_t now = ctx.clock->now_unix_ms();
  auto found = with_owned_entry(
      ctx.state->mission->missions, request.mission_id(), opening.tenant, mission_tenant,
      [&](Mission& mission) { return skip(mission, request.step_id(), now); });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  Controlled& done = *found.value;
  reply.set_state(done.state);
  if (done.refusal) {
    *reply.mutable_error() = std::move(*done.refusal);
    co_return reply;
  }
  publish_mission_event(ctx, {.mission_id = request.mission_id(),
                              .step_id = request.step_id(),
                              .message = "step skipped",
                              .event_type = kEventStepSkipped,
                              .mission_state = done.mission_state,
                              .step_state = kStepSkipped});
  co_return reply;
}

}  // namespace quor::runtime::mission
