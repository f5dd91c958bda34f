#pragma once
// The mission registry: every mission of every tenant (one id space) with its plan, the live
// record of each step, its bounded timeline and admission records, and the channel that
// announces mission changes to watchers.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sync/sharded_map.h"
#include "services/common/operation.h"

namespace quor::v1 {
class MissionStep;
class InvokeRequest;
class InvokeResponse;
class WatchMissionResponse;
}  // namespace quor::v1

namespace quor::runtime {

struct RuntimeContext;

namespace sync {
template <typename T>
class Broadcast;
}  // namespace sync

// Mission state codes; 2 and 3 mean a dispatch is active, 5 to 8 are terminal.
inline constexpr std::int32_t kMissionPlanned = 1;
inline constexpr std::int32_t kMissionDispatching = 2;
inline constexpr std::int32_t kMissionRunning = 3;
inline constexpr std::int32_t kMissionPartial = 4;
inline constexpr std::int32_t kMissionCompleted = 5;
inline constexpr std::int32_t kMissionAborted = 6;
inline constexpr std::int32_t kMissionCancelled = 7;
inline constexpr std::int32_t kMissionRolledBack = 8;

inline constexpr bool mission_terminal(std::int32_t state) { return state >= 5 && state <= 8; }

// Step state codes.
inline constexpr std::int32_t kStepPending = 1;
inline constexpr std::int32_t kStepRunning = 3;
inline constexpr std::int32_t kStepCompleted = 4;
inline constexpr std::int32_t kStepFailed = 5;
inline constexpr std::int32_t kStepCancelled = 6;
inline constexpr std::int32_t kStepSkipped = 7;

// Values of a step's `on_failure`.
inline constexpr std::int32_t kOnFailureUnspecified = 0;
inline constexpr std::int32_t kOnFailureAbortMission = 1;
inline constexpr std::int32_t kOnFailureSkip = 2;
inline constexpr std::int32_t kOnFailureRetry = 3;
inline constexpr std::int32_t kOnFailureContinue = 4;

// Event codes, shared by timeline entries and mission events.
enum MissionEventKind : std::int32_t {
  kEventPlanned = 1,
  kEventDispatched = 2,
  kEventCancelled = 3,
  kEventAborted = 4,
  kEventRolledBack = 5,
  kEventFinished = 6,
  kEventExecutionStarted = 7,
  kEventRedispatched = 8,
  kEventStepCompleted = 10,
  kEventStepFailed = 11,
  kEventStepReset = 12,
  kEventStepSkipped = 13,
  kEventStepStarted = 14,
  kEventStepAutoRetry = 15,
  kEventStepRetriesExhausted = 16,
  kEventStepPanicked = 17,
};

// The live record of one step.
struct MissionStepRecord {
  std::string step_id;
  std::string step_name;
  // The step's target node until a run ends, then the node that ran it.
  std::string node_id;
  // The latest run's error text; empty after a success and after a retry.
  std::string error{};
  std::int64_t started_at_unix_ms = 0;
  std::int64_t finished_at_unix_ms = 0;
  std::int64_t duration_ms = 0;
  std::int32_t state = kStepPending;
  std::int32_t attempts = 0;
};

struct MissionTimelineEntry {
  std::string step_id;
  // The node that ran the step, in the entries that end a step run.
  std::string node_id;
  std::string message;
  std::int64_t timestamp_unix_ms = 0;
  std::int32_t kind = 0;
};

// How one step run went through admission and execution; kept with the mission only.
struct AdmissionRecord {
  std::string step_id;
  std::int64_t ready_at_unix_ms = 0;
  std::int64_t started_at_unix_ms = 0;
  std::int64_t finished_at_unix_ms = 0;
  std::int64_t execution_micros = 0;
  std::uint64_t state_version_at_ready = 0;
  std::uint64_t state_version_at_start = 0;
  std::int64_t queue_wait_ms = 0;
  bool state_version_changed = false;
  bool readmission_suspect = false;
  std::uint8_t outcome_class = 0;
};

using MissionPlan = std::vector<v1::MissionStep>;

struct Mission {
  std::string tenant_id;
  std::string mission_id;
  std::vector<MissionStepRecord> step_records;
  // The steps as submitted; never changed, so every dispatch shares it instead of copying.
  std::shared_ptr<const MissionPlan> steps;
  std::vector<MissionTimelineEntry> timeline{};
  std::vector<AdmissionRecord> admission_records{};
  // Shared with every dispatch of the mission; the one field read outside the registry.
  std::shared_ptr<std::atomic<bool>> abort_flag = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::string> metadata{};
  std::int64_t created_at_unix_ms = 0;
  std::int64_t dispatched_at_unix_ms = 0;
  std::int64_t finished_at_unix_ms = 0;
  std::int64_t deadline_unix_ms = 0;
  std::int64_t deadline_budget_ms = 0;
  std::uint64_t max_timeline_entries = 0;
  std::uint64_t max_admission_records = 0;
  std::int32_t state = kMissionPlanned;
  // As requested (0 and negative kept); the effective limit is fixed at dispatch.
  std::int32_t max_parallel = 0;
};

inline const std::string& mission_tenant(const Mission& mission) { return mission.tenant_id; }

// How far a watcher may fall behind before it misses events.
inline constexpr std::size_t kMissionEventCapacity = 4096;

// The operation a step runs through: the in-process Invoke. Held here so that the orchestrator's
// decisions can be exercised against a scripted invocation.
using StepInvoke = std::function<asio::awaitable<Outcome<v1::InvokeResponse>>(
    const RuntimeContext&, v1::InvokeRequest, OperationContext&)>;

namespace mission {

struct MissionState {
  MissionState();
  ~MissionState();

  sync::ShardedMap<std::string, Mission> missions;
  std::shared_ptr<sync::Broadcast<v1::WatchMissionResponse>> events;
  // Events sent while nobody watched; never reset.
  std::atomic<std::uint64_t> events_dropped{0};
  StepInvoke invoke;
};

}  // namespace mission
}  // namespace quor::runtime
