#pragma once
// Ending a mission (cancel, abort, rollback) or taking one step out of it (skip). A dispatch
// still under way learns of the end only through the mission's abort flag; no compensation is
// ever run, a rollback only marks the steps and counts those that had completed.

#include <asio/awaitable.hpp>

#include "quor/v1/mission.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace mission {

// Refusals carry the mission's current state (0 when the lookup failed) and zero counts.
asio::awaitable<Outcome<v1::CancelMissionResponse>> handle_cancel_mission(
    const RuntimeContext& ctx, v1::CancelMissionRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::AbortMissionResponse>> handle_abort_mission(
    const RuntimeContext& ctx, v1::AbortMissionRequest request, OperationContext& call);

// Accepted while a dispatch is active or the mission is Partial.
asio::awaitable<Outcome<v1::RollbackMissionResponse>> handle_rollback_mission(
    const RuntimeContext& ctx, v1::RollbackMissionRequest request, OperationContext& call);

// Accepted while the mission is Planned or Partial, for a Pending or Failed step.
asio::awaitable<Outcome<v1::SkipStepResponse>> handle_skip_step(const RuntimeContext& ctx,
                                                                v1::SkipStepRequest request,
                                                                OperationContext& call);

}  // namespace mission
}  // namespace quor::runtime
