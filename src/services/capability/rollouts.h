#pragma once
// Rollout records of the CapabilityLifecycle service. A rollout is a tenant-owned state text
// ("planned", "running", "paused", "aborted") and the stage it started at; the runtime keeps it
// and changes its state on request, but installs, activates or rolls back nothing itself. Any
// state may follow any other, and records are never removed.

#include <asio/awaitable.hpp>

#include "services/common/operation.h"

namespace quor::v1 {
class CreateRolloutRequest;
class CreateRolloutResponse;
class GetRolloutRequest;
class GetRolloutResponse;
class PauseRolloutRequest;
class PauseRolloutResponse;
class ResumeRolloutRequest;
class ResumeRolloutResponse;
class AbortRolloutRequest;
class AbortRolloutResponse;
}  // namespace quor::v1

namespace quor::runtime {
struct RuntimeContext;
}  // namespace quor::runtime

namespace quor::runtime::capability {

// A new "planned" rollout under a fresh id, starting at the first stage's name (as given, even
// empty) or at "canary" without stages. Neither the package nor the stages are checked.
asio::awaitable<Outcome<v1::CreateRolloutResponse>> handle_create_rollout(
    const RuntimeContext& ctx, v1::CreateRolloutRequest request, OperationContext& call);

// The caller's rollout: its state and the stage it started at.
asio::awaitable<Outcome<v1::GetRolloutResponse>> handle_get_rollout(const RuntimeContext& ctx,
                                                                    v1::GetRolloutRequest request,
                                                                    OperationContext& call);

// Sets the caller's rollout to "paused", whatever its state.
asio::awaitable<Outcome<v1::PauseRolloutResponse>> handle_pause_rollout(
    const RuntimeContext& ctx, v1::PauseRolloutRequest request, OperationContext& call);

// Sets the caller's rollout to "running", whatever its state.
asio::awaitable<Outcome<v1::ResumeRolloutResponse>> handle_resume_rollout(
    const RuntimeContext& ctx, v1::ResumeRolloutRequest request, OperationContext& call);

// Sets the caller's rollout to "aborted", whatever its state; nothing is rolled back.
asio::awaitable<Outcome<v1::AbortRolloutResponse>> handle_abort_rollout(
    const RuntimeContext& ctx, v1::AbortRolloutRequest request, OperationContext& call);

}  // namespace quor::runtime::capability
