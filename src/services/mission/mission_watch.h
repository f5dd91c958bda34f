#pragma once
// WatchMission: one mission's events as they are published, until its terminal event. A watcher
// that falls behind the channel re-reads the mission instead: it goes on while the mission is
// active, and otherwise receives one made-up final event and ends.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "quor/v1/mission.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace mission {

// Refuses before any item: NOT_FOUND "mission not found", UNAUTHENTICATED for a missing tenant,
// PERMISSION_DENIED for another tenant's mission or an invalid tenant. A terminal mission gives
// an empty stream.
asio::awaitable<Status> handle_watch_mission(const RuntimeContext& ctx,
                                             v1::WatchMissionRequest request,
                                             OperationContext& call,
                                             ServerSink<v1::WatchMissionResponse>& sink);

}  // namespace mission
}  // namespace quor::runtime
