/*
 * Checks whether a step control may act on a mission. The mission's state is tested before the
 * step is searched for, so a terminal or dispatching mission reports its state even for a step id
 * it does not have.
 */
#include "services/mission/mission_lookup.h"

#include <algorithm>

namespace quor::runtime::mission {

std::variant<MissionStepRecord*, v1::Error> controllable_step(Mission& mission,
                                                              const std::string& step_id,
                                                              std::string_view verb) {
  const std::string control(verb);
  if (mission_terminal(mission.state)) {
    return invalid_state("cannot " + control + " step on terminal mission in state " +
                         std::string(mission_state_name(mission.state)));
  }
  if (mission.state == kMissionDispatching || mission.state == kMissionRunning) {
    return invalid_state("cannot " + control + " step while mission dispatch is active");
  }
  auto it = std::find_if(mission.step_records.begin(), mission.step_records.end(),
                         [&](const MissionStepRecord& s) { return s.step_id == step_id; });
  if (it == mission.step_records.end()) {
    return error_from_string(kCodeStepNotFound, "step not found");
  }
  // The pointer aims into mission.step_records. It stays usable only while the caller still holds
  // the mission and nothing resizes that vector.
  return &*it;
}

}  // namespace quor::runtime::mission
