#pragma once
// What every mission handler and task shares: the state names, the bounded lists, mission
// events and the mission error records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/common.pb.h"
#include "services/mission/mission_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace mission {

// Where the mission handlers and the orchestrator log.
inline constexpr std::string_view kControlLogTarget = "quor_runtime::services::mission_control";
inline constexpr std::string_view kDispatchLogTarget = "quor_runtime::services::mission_dispatch";

inline constexpr std::string_view kCodeMissionNotFound = "QUOR_MISSION_NOT_FOUND";
inline constexpr std::string_view kCodeMissionInvalidState = "QUOR_MISSION_INVALID_STATE";
inline constexpr std::string_view kCodeStepNotFound = "QUOR_STEP_NOT_FOUND";

// The display text of mission states 2 to 8 ("Dispatching" ... "RolledBack").
std::string_view mission_state_name(std::int32_t state);

// The display text of a step state; "Unknown" for a code without a name.
std::string_view step_state_name(std::int32_t state);

// Not retryable, empty context.
v1::Error error_from_string(std::string_view code, std::string message);

// A "QUOR_MISSION_INVALID_STATE" error.
v1::Error invalid_state(std::string message);

// Appends `item` and, when the list outgrows `cap` by more than a quarter, keeps the newest `cap`
// items; a cap of 0 bounds nothing. Trimming in batches spares a long mission a shift per entry.
template <typename T>
void append_bounded(std::vector<T>& list, T item, std::uint64_t cap) {
  list.push_back(std::move(item));
  if (cap == 0 || list.size() <= cap + cap / 4) return;
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
}

inline void append_timeline_entry(Mission& mission, MissionTimelineEntry entry) {
  append_bounded(mission.timeline, std::move(entry), mission.max_timeline_entries);
}

struct MissionEventArgs {
  // The clock at publication when not given.
  std::optional<std::int64_t> timestamp_unix_ms{};
  std::string_view mission_id{};
  std::string_view step_id{};
  std::string_view message{};
  std::int32_t event_type = 0;
  std::int32_t mission_state = 0;
  std::int32_t step_state = 0;
};

// Sends the event with a new "mission_evt" id; never fails. Nobody watching: the event is
// counted as dropped. Callers release the mission's guard first.
void publish_mission_event(const RuntimeContext& ctx, const MissionEventArgs& args);

// QUOR_MISSION_NOT_FOUND "mission not found".
v1::Error mission_not_found();

}  // namespace mission
}  // namespace quor::runtime
