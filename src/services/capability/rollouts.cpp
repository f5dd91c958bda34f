// CreateRollout, GetRollout, PauseRollout, ResumeRollout and AbortRollout.

#include "services/capability/rollouts.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quor/v1/capability.pb.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// The starting stage when the request lists no stages.
constexpr std::string_view kFirstStage = "canary";

// The owner accessor the owned-entry helpers use to tell the caller's records from another
// tenant's.
const std::string& rollout_tenant(const Rollout& rollout) { return rollout.tenant_id; }

v1::Error rollout_not_found() {
  return error_new("QUOR_ROLLOUT_NOT_FOUND", "rollout not found", false);
}

// Sets the caller's rollout to `target`; the error to reply with when it is not the caller's.
std::optional<v1::Error> set_rollout_state(RuntimeState& st, const std::string& rollout_id,
                                           const std::string& tenant, std::string_view target) {
  // The result tells an absent id from another tenant's record, and the two become different
  // replies: not found versus tenant scope.
  const Owned<void> set =
      with_owned_entry(st.capability->rollouts, rollout_id, tenant, rollout_tenant,
                       [target](Rollout& rollout) { rollout.state = std::string(target); });
  if (set.absent()) return rollout_not_found();
  if (set.other_tenant()) return error_tenant_scope();
  return std::nullopt;
}

// The shared body of Pause, Resume and Abort: a failed call carries header and error only.
template <typename Request, typename Reply>
Reply change_rollout_state(const RuntimeContext& ctx, const Request& request,
                           OperationContext& call, std::string_view target) {
  Reply reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // A call that open_call refused is answered with the reply exactly as it was left there.
  if (!opening.ok()) return reply;
  if (auto error = set_rollout_state(*ctx.state, request.rollout_id(), opening.tenant, target)) {
    *reply.mutable_error() = std::move(*error);
    return reply;
  }
  // The reply echoes the target text rather than reading the record back.
  reply.set_state(std::string(target));
  return reply;
}

}  // namespace

asio::awaitable<Outcome<v1::CreateRolloutResponse>> handle_create_rollout(
    const RuntimeContext& ctx, v1::CreateRolloutRequest request, OperationContext& call) {
  v1::CreateRolloutResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  Rollout rollout;
  // A freshly generated id, so insert_or_assign in practice adds a new record.
  rollout.rollout_id = new_hyphenated_id("rollout");
  rollout.tenant_id = opening.tenant;
  rollout.state = "planned";
  // Only the first stage's name is kept, even when it is empty; the other stages are not stored.
  rollout.current_stage =
      request.stages().empty() ? std::string(kFirstStage) : request.stages(0).stage_name();
  // The reply is filled before the record is moved into the map below.
  reply.set_rollout_id(rollout.rollout_id);
  reply.set_state(rollout.state);
  // The key is copied out first because the record is moved in the same call, and the order in
  // which the two arguments are evaluated is unspecified.
  std::string key = rollout.rollout_id;
  ctx.state->capability->rollouts.insert_or_assign(std::move(key), std::move(rollout));
  co_return reply;
}

asio::awaitable<Outcome<v1::GetRolloutResponse>> handle_get_rollout(const RuntimeContext& ctx,
                                                                    v1::GetRolloutRequest request,
                                                                    OperationContext& call) {
  v1::GetRolloutResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const Owned<Rollout> found =
      with_owned_entry_read(ctx.state->capability->rollouts, request.rollout_id(), opening.tenant,
                            rollout_tenant, [](const Rollout& rollout) { return rollout; });
  // Unlike package reads, another tenant's rollout is reported as a scope error, not as not found.
  if (found.absent()) {
    *reply.mutable_error() = rollout_not_found();
    co_return reply;
  }
  if (found.other_tenant()) {
    *reply.mutable_error() = error_tenant_scope();
    co_return reply;
  }
  reply.set_state(found.value->state);
  // The progress figures other than the stage are never advanced: they stay 0.
  reply.mutable_current_stage()->set_stage_name(found.value->current_stage);
  co_return reply;
}

asio::awaitable<Outcome<v1::PauseRolloutResponse>> handle_pause_rollout(
    const RuntimeContext& ctx, v1::PauseRolloutRequest request, OperationContext& call) {
  // The target state text is the only thing that differs between Pause, Resume and Abort.
  co_return change_rollout_state<v1::PauseRolloutRequest, v1::PauseRolloutResponse>(ctx, request,
                                                                                    call, "paused");
}

asio::awaitable<Outcome<v1::ResumeRolloutResponse>> handle_resume_rollout(
    const RuntimeContext& ctx, v1::ResumeRolloutRequest request, OperationContext& call) {
  co_return change_rollout_state<v1::ResumeRolloutRequest, v1::ResumeRolloutResponse>(
      ctx, request, call, "running");
}

asio::awaitable<Outcome<v1::AbortRolloutResponse>> handle_abort_rollout(
    const RuntimeContext& ctx, v1::AbortRolloutRequest request, OperationContext& call) {
  // Nothing is ever rolled back, so `rolled_back_count` stays 0.
  co_return change_rollout_state<v1::AbortRolloutRequest, v1::AbortRolloutResponse>(
      ctx, request, call, "aborted");
}

}  // namespace quor::runtime::capability
