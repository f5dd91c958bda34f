/*
 * Builds the registry's event broadcast with room for kMissionEventCapacity events, so each
 * MissionState owns its own watcher channel from construction.
 */
#include "services/mission/mission_state.h"

#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "runtime/sync/broadcast.h"

namespace quor::runtime::mission {

MissionState::MissionState()
    : events(std::make_shared<sync::Broadcast<v1::WatchMissionResponse>>(kMissionEventCapacity)) {}

MissionState::~MissionState() = default;

}  // namespace quor::runtime::mission
