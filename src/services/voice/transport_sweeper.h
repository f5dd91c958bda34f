#pragma once
// The voice service's background pass: transport sessions whose lease has passed end as failed,
// and sessions that ended a minute ago or more leave the registry with their history.

#include <cstdint>

#include "runtime/periodic.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// How long an ended session stays readable and watchable before a pass removes it.
inline constexpr std::int64_t kEndedTransportRetentionMs = 60000;

// One pass at `now`. A session that expires in this pass is removed by a later one.
void transport_sweep(const RuntimeState& st, std::int64_t now);

// The pass every 60 s, the first at once.
PeriodicTask transport_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::voice
