#pragma once
// Running one dispatch of a mission: a task that hands every ready step to a step task, records
// each result in the mission, applies the step's failure policy (retry with back-off, skip, abort
// or continue), releases the steps that waited for it, watches the deadline and the abort flag,
// and sets the mission's end state. Nobody waits for it; it reports through the mission record
// and its events.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

// What one dispatch hands to its orchestrator.
struct MissionDispatch {
  std::string mission_id;
  std::string tenant_id;
  std::shared_ptr<const MissionPlan> steps;
  // The mission's own flag.
  std::shared_ptr<std::atomic<bool>> abort_flag;
  // Absolute; below 1 means none.
  std::int64_t deadline_unix_ms = 0;
  // At least 1.
  std::uint32_t max_parallel = 1;
};

// What the dispatch knew of a step's function when it started.
struct StepTarget {
  std::uint64_t state_version = 0;
  std::int64_t selected_at_unix_ms = 0;
};

using StepTargets = std::unordered_map<std::string, StepTarget>;

// The wait before automatic retry `attempts + 1` of `step_id`: the base doubled per earlier
// attempt (the exponent stops at 30), capped at `max_delay_ms`, plus a jitter below half the
// base taken from an FNV-1a hash of the step id and the attempt, so a given step and attempt
// always wait the same time.
std::int64_t retry_delay_ms(std::string_view step_id, std::int32_t attempts,
                            std::int64_t base_delay_ms, std::int64_t max_delay_ms);

// The task body. Its step tasks run on the same strand; their results come back through an
// inbox, in the order they finish.
asio::awaitable<void> mission_orchestrator_task(RuntimeContext ctx, MissionDispatch dispatch,
                                                StepTargets targets);

// Publishes the dispatch event with `message` and starts the orchestrator detached, on a strand
// of its own over the runtime pool: it outlives the call.
void start_mission_dispatch(const RuntimeContext& ctx, MissionDispatch dispatch,
                            StepTargets targets, std::string_view message);

}  // namespace quor::runtime::mission
