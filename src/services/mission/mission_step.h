#pragma once
// Running one step of a dispatch once: a permit of the dispatch's semaphore, the step marked
// Running, and the step as an ordinary in-process invocation. The step task decides nothing; the
// orchestrator records and judges its result.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "quor/v1/invoke.pb.h"
#include "runtime/sync/async_semaphore.h"
#include "services/common/operation.h"
#include "services/mission/mission_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

struct StepResult {
  // Invoke's reply, or the status that ended it (or the abort status of a step never run).
  std::variant<v1::InvokeResponse, Status> outcome;
  std::string step_id;
  std::int64_t started_at_unix_ms = 0;
  std::int64_t finished_at_unix_ms = 0;
  std::int64_t execution_micros = 0;
  std::uint64_t state_version_at_start = 0;
};

// The status of a step whose permit came after the mission was ended.
inline constexpr std::string_view kStepAbortText = "mission abort requested";

struct StepTaskArgs {
  RuntimeContext ctx;
  std::string mission_id;
  std::string tenant_id;
  std::shared_ptr<const MissionPlan> plan;
  std::size_t index = 0;
  std::shared_ptr<sync::AsyncSemaphore> semaphore;
  std::shared_ptr<std::atomic<bool>> abort_flag;
};

// The invocation request of a step: principal "mission_orchestrator", a fresh "mission_step"
// request id, no idempotency key.
v1::InvokeRequest step_invoke_request(const v1::MissionStep& step, const std::string& tenant_id);

asio::awaitable<StepResult> mission_step_task(StepTaskArgs args);

}  // namespace quor::runtime::mission
