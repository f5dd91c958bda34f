#pragma once
// The voice service's background pass: transport sessions whose lease has passed end as failed,
// sessions that ended a minute ago or more leave the registry with their history, and calls that
// ended longer ago than the call retention leave it with their participants and history.

#include <cstddef>
#include <cstdint>

#include "runtime/periodic.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

struct VoiceState;

// How long an ended session stays readable and watchable before a pass removes it.
inline constexpr std::int64_t kEndedTransportRetentionMs = 60000;

// One pass at `now`. A session that expires in this pass is removed by a later one.
void transport_sweep(const RuntimeState& st, std::int64_t now);

// Removes every ended call that ended at least `retention_ms` before `now`; returns how many.
// From then on every call operation answers for it as for a call that never existed.
std::size_t remove_ended_calls(VoiceState& voice, std::int64_t retention_ms, std::int64_t now);

// Every 60 s, or every call retention period when that is shorter, so that an ended call never
// outlives its retention by more than one period. The first pass runs at once.
PeriodicTask transport_sweeper(const RuntimeContext& ctx);

}  // namespace quor::runtime::voice
