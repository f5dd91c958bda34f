/*
 * Answers the read-only mission queries: one mission, its timeline, its per-node telemetry, and a
 * paged list of the tenant's missions. Each handler first opens the call with the tenant gate. A
 * single mission is read under the table's read guard through with_owned_entry_read, and
 * lookup_error turns an absent or foreign mission into the reply's error. The timeline and
 * telemetry handlers copy the vector they need out of the guard and build the reply after it is
 * released. The list handler scans every mission with for_each_read, then sorts and pages the
 * summaries.
 */
#include "services/mission/mission_queries.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "quor/console_logger.h"
#include "services/common/opening.h"
#include "services/mission/mission_lookup.h"
#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

// Creation to the end, or to now while the mission has no end.
std::int64_t elapsed_ms(const Mission& mission, std::int64_t now) {
  // A finished time below 1 means the mission has not ended. For example, created at 1000 and
  // unfinished at now 4000 gives 3000; finished at 2500 gives 1500.
  const std::int64_t end = mission.finished_at_unix_ms >= 1 ? mission.finished_at_unix_ms : now;
  return end - mission.created_at_unix_ms;
}

// finished_at maps to completed_at, and attempts maps to retry_count.
void fill_step(v1::MissionStepStatus& out, const MissionStepRecord& step) {
  out.set_step_id(step.step_id);
  out.set_step_name(step.step_name);
  out.set_node_id(step.node_id);
  out.set_state(step.state);
  out.set_started_at_unix_ms(step.started_at_unix_ms);
  out.set_completed_at_unix_ms(step.finished_at_unix_ms);
  out.set_duration_ms(step.duration_ms);
  out.set_retry_count(step.attempts);
  out.set_error_message(step.error);
}

// Per-node totals; duration_ms includes failed steps' durations.
struct Telemetry {
  std::int32_t total = 0;
  std::int32_t completed = 0;
  std::int32_t failed = 0;
  std::int64_t duration_ms = 0;
};

}  // namespace

asio::awaitable<Outcome<v1::GetMissionResponse>> handle_get_mission(const RuntimeContext& ctx,
                                                                    v1::GetMissionRequest request,
                                                                    OperationContext& call) {
  v1::GetMissionResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // A failed opening returns reply as open_call left it.
  if (!opening.ok()) co_return reply;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // found_reply is filled inside the read guard. reply supplies only the header later, so the
  // error path and the success path return different objects.
  v1::GetMissionResponse found_reply;
  auto found = with_owned_entry_read(
      ctx.state->mission->missions, request.mission_id(), opening.tenant, mission_tenant,
      [&](const Mission& mission) {
        found_reply.set_state(mission.state);
        for (const MissionStepRecord& step : mission.step_records) {
          fill_step(*found_reply.add_steps(), step);
        }
        found_reply.set_created_at_unix_ms(mission.created_at_unix_ms);
        found_reply.set_dispatched_at_unix_ms(mission.dispatched_at_unix_ms);
        found_reply.set_completed_at_unix_ms(mission.finished_at_unix_ms);
        found_reply.set_elapsed_ms(elapsed_ms(mission, now));
        found_reply.mutable_metadata()->insert(mission.metadata.begin(), mission.metadata.end());
        return true;
      });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  *found_reply.mutable_header() = std::move(*reply.mutable_header());
  co_return found_reply;
}

asio::awaitable<Outcome<v1::GetMissionTimelineResponse>> handle_get_mission_timeline(
    const RuntimeContext& ctx, v1::GetMissionTimelineRequest request, OperationContext& call) {
  v1::GetMissionTimelineResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  auto found = with_owned_entry_read(ctx.state->mission->missions, request.mission_id(),
                                     opening.tenant, mission_tenant,
                                     [](const Mission& mission) { return mission.timeline; });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  reply.mutable_entries()->Reserve(static_cast<int>(found.value->size()));
  for (MissionTimelineEntry& entry : *found.value) {
    v1::TimelineEntry& out = *reply.add_entries();
    out.set_kind(entry.kind);
    out.set_step_id(std::move(entry.step_id));
    // The entry's node id is sent in the detail field.
    out.set_detail(std::move(entry.node_id));
    out.set_message(std::move(entry.message));
    out.set_timestamp_unix_ms(entry.timestamp_unix_ms);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::GetMissionTelemetryResponse>> handle_get_mission_telemetry(
    const RuntimeContext& ctx, v1::GetMissionTelemetryRequest request, OperationContext& call) {
  v1::GetMissionTelemetryResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  auto found = with_owned_entry_read(ctx.state->mission->missions, request.mission_id(),
                                     opening.tenant, mission_tenant,
                                     [](const Mission& mission) { return mission.step_records; });
  if (auto error = lookup_error(found)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  const std::vector<MissionStepRecord>& steps = *found.value;
  // Ordered by node id in byte order, as the reply lists them.
  std::map<std::string, Telemetry> groups;
  std::size_t done = 0;
  for (const MissionStepRecord& step : steps) {
    // Records with no node are grouped as "unassigned", and a node actually named that merges into
    // the same group.
    Telemetry& group = groups[step.node_id.empty() ? std::string("unassigned") : step.node_id];
    ++group.total;
    if (step.state == kStepCompleted) ++group.completed;
    if (step.state == kStepFailed) ++group.failed;
    group.duration_ms += step.duration_ms;
    // Done counts completed and skipped steps. For example, 2 completed, 1 skipped and 1 failed
    // out of 4 gives a ratio of 0.75; a mission with no steps gives 1.0.
    if (step.state == kStepCompleted || step.state == kStepSkipped) ++done;
  }
  std::int64_t total_duration = 0;
  for (const auto& [node_id, group] : groups) {
    v1::MissionNodeTelemetry& out = *reply.add_nodes();
    out.set_node_id(node_id);
    out.set_step_count(group.total);
    out.set_completed_steps(group.completed);
    out.set_failed_steps(group.failed);
    out.set_total_duration_ms(group.duration_ms);
    total_duration += group.duration_ms;
  }
  // The total is the sum of every group's duration, and so of every step's.
  reply.set_total_duration_ms(total_duration);
  reply.set_completion_ratio(
      steps.empty() ? 1.0 : static_cast<double>(done) / static_cast<double>(steps.size()));
  co_return reply;
}

asio::awaitable<Outcome<v1::ListMissionsResponse>> handle_list_missions(
    const RuntimeContext& ctx, v1::ListMissionsRequest request, OperationContext& call) {
  v1::ListMissionsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const auto& filter = request.filter_states();
  std::vector<v1::MissionSummary> summaries;
  // Every mission in the table is visited. created_after filters only when it is 1 or more, and an
  // empty state filter keeps every state.
  ctx.state->mission->missions.for_each_read([&](const std::string&, const Mission& mission) {
    if (mission.tenant_id != opening.tenant) return;
    if (!filter.empty() && std::find(filter.begin(), filter.end(), mission.state) == filter.end()) {
      return;
    }
    if (request.created_after_unix_ms() >= 1 &&
        mission.created_at_unix_ms < request.created_after_unix_ms()) {
      return;
    }
    v1::MissionSummary& summary = summaries.emplace_back();
    summary.set_mission_id(mission.mission_id);
    summary.set_state(mission.state);
    summary.set_total_steps(static_cast<std::int32_t>(mission.step_records.size()));
    std::int32_t completed = 0;
    std::int32_t failed = 0;
    for (const MissionStepRecord& step : mission.step_records) {
      completed += step.state == kStepCompleted ? 1 : 0;
      failed += step.state == kStepFailed ? 1 : 0;
    }
    summary.set_completed_steps(completed);
    summary.set_failed_steps(failed);
    summary.set_created_at_unix_ms(mission.created_at_unix_ms);
    summary.set_duration_ms(elapsed_ms(mission, now));
  });
  // Newest first, ties broken by descending mission id, so the order is fixed between calls.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const v1::MissionSummary& a, const v1::MissionSummary& b) {
                     if (a.created_at_unix_ms() != b.created_at_unix_ms()) {
                       return a.created_at_unix_ms() > b.created_at_unix_ms();
                     }
                     return a.mission_id() > b.mission_id();
                   });
  auto first = summaries.begin();
  // A page starts just after the summary with the cursor's id. An unknown cursor starts from the
  // beginning and sets cursor_not_found.
  if (!request.cursor().empty()) {
    const auto at = std::find_if(
        summaries.begin(), summaries.end(),
        [&](const v1::MissionSummary& s) { return s.mission_id() == request.cursor(); });
    if (at != summaries.end()) {
      first = at + 1;
    } else {
      reply.set_cursor_not_found(true);
      QUOR_LOG_DEBUG(kControlLogTarget, "list_missions: cursor not found, returning from start",
                     {{"cursor", request.cursor()}});
    }
  }
  auto last = summaries.end();
  // A limit of 0 or less returns everything. next_cursor is the last id returned, set only when
  // more follow: of 25 summaries with limit 10, the first page ends at the 10th, and its id starts
  // the next page at the 11th.
  if (request.limit() > 0 && last - first > request.limit()) {
    last = first + request.limit();
    reply.set_next_cursor((last - 1)->mission_id());
  }
  reply.mutable_missions()->Reserve(static_cast<int>(last - first));
  // The summaries are moved into the reply.
  for (auto it = first; it != last; ++it) *reply.add_missions() = std::move(*it);
  co_return reply;
}

}  // namespace quor::runtime::mission
