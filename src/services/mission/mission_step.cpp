/*
 * Builds the invocation request for one plan step and runs that step once as a coroutine.
 * mission_step_task first waits for a permit from the dispatch's semaphore, then checks the
 * mission's shared abort flag. It marks the step record Running and appends a timeline entry under
 * the registry's entry lock, publishes a start event, and calls the registry's StepInvoke. The
 * reply or status, with wall-clock timestamps and a steady-clock duration, goes back in a
 * StepResult for the orchestrator to judge.
 */
#include "services/mission/mission_step.h"

#include <chrono>
#include <utility>

#include "quor/v1/mission.pb.h"
#include "runtime/ids.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_events.h"

namespace quor::runtime::mission {

v1::InvokeRequest step_invoke_request(const v1::MissionStep& step, const std::string& tenant_id) {
  v1::InvokeRequest request;
  v1::Envelope& envelope = *request.mutable_envelope();
  // A new id on every call, so each retry of a step reaches Invoke as a separate request.
  envelope.set_request_id(new_prefixed_id("mission_step"));
  envelope.set_tenant_id(tenant_id);
  envelope.set_principal_id("mission_orchestrator");
  v1::InvocationTarget& target = *request.mutable_target();
  target.set_node_id(step.target_node_id());
  target.set_function_name(step.function_name());
  request.set_function_name(step.function_name());
  request.set_arguments(step.arguments());
  request.set_content_type(step.content_type());
  request.set_timeout_seconds(step.timeout_seconds());
  // The content envelope is copied only when the step sets one; otherwise the request leaves it
  // unset.
  if (step.has_content_envelope()) *request.mutable_content_envelope() = step.content_envelope();
  return request;
}

asio::awaitable<StepResult> mission_step_task(StepTaskArgs args) {
  const RuntimeContext& ctx = args.ctx;
  const v1::MissionStep& step = (*args.plan)[args.index];
  // The permit lives until the coroutine returns, so the semaphore bounds how many steps of the
  // dispatch run their invocations at once.
  sync::AsyncSemaphore::Permit permit = co_await args.semaphore->acquire();
  StepResult result;
  result.step_id = step.step_id();
  // Both timestamps start equal, so a step that is aborted here reports zero duration.
  const std::int64_t t = ctx.clock->now_unix_ms();
  result.started_at_unix_ms = t;
  result.finished_at_unix_ms = t;
  // Checked only after the permit arrives, because the wait can be long: a step whose permit comes
  // after an abort never touches its record and never invokes.
  if (args.abort_flag->load()) {
    result.outcome = Status(StatusCode::CANCELLED, std::string(kStepAbortText));
    co_return result;
  }
  const auto watch = std::chrono::steady_clock::now();
  // A mission swept meanwhile yields nullptr and nothing is recorded, but the step still runs. The
  // record is marked only if the record at this index carries the step's id; the timeline entry is
  // appended either way.
  ctx.state->mission->missions.with_entry(args.mission_id, [&](Mission* mission) {
    if (mission == nullptr) return;
    if (args.index < mission->step_records.size() &&
        mission->step_records[args.index].step_id == step.step_id()) {
      mission->step_records[args.index].state = kStepRunning;
      mission->step_records[args.index].started_at_unix_ms = t;
    }
    append_timeline_entry(*mission,
                          {step.step_id(), "", "step execution started", t, kEventStepStarted});
  });
  // Published after the entry lock is released; the mission is always reported as Running here.
  publish_mission_event(ctx, {.timestamp_unix_ms = t,
                              .mission_id = args.mission_id,
                              .step_id = step.step_id(),
                              .message = "step execution started",
                              .event_type = kEventStepStarted,
                              .mission_state = kMissionRunning,
                              .step_state = kStepRunning});
  // Read before the invocation, so the orchestrator can compare it with the version at ready time.
  result.state_version_at_start =
      lookup_function_state_version(*ctx.state, args.tenant_id, step.function_name());
  OperationContext call;
  // With no StepInvoke installed, the step fails with UNIMPLEMENTED instead of running.
  if (ctx.state->mission->invoke) {
    Outcome<v1::InvokeResponse> outcome =
        co_await ctx.state->mission->invoke(ctx, step_invoke_request(step, args.tenant_id), call);
    if (outcome.has_reply()) {
      result.outcome = std::move(outcome.reply());
    } else {
      result.outcome = outcome.status();
    }
  } else {
    result.outcome = Status(StatusCode::UNIMPLEMENTED, "invoke is not available");
  }
  result.finished_at_unix_ms = ctx.clock->now_unix_ms();
  // The steady clock measures execution_micros, so wall-clock jumps do not affect it. It starts
  // after the record update, not at t.
  result.execution_micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - watch)
                                .count();
  co_return result;
}

}  // namespace quor::runtime::mission
