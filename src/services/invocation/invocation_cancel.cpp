#include "services/invocation/invocation_cancel.h"

#include <memory>
#include <utility>

#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/invocation/invocation_events.h"
#include "services/invocation/invocation_lookup.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/running_invocations.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

v1::Error error_cancelled() { return error_new("QUOR_CANCELLED", "cancelled by caller", false); }

enum class CancelStep { not_found, refused, kept, cancelled };

}  // namespace

asio::awaitable<Outcome<v1::CancelInvocationResponse>> handle_cancel_invocation(
    const RuntimeContext& ctx, v1::CancelInvocationRequest request, OperationContext& call) {
  v1::CancelInvocationResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  InvocationState& st = *ctx.state->invocation;

  const std::string id =
      resolve_invocation_reference(st, caller_tenant(opening.envelope), request.request_id());
  std::unique_ptr<v1::Error> refusal;
  // The tenant check and the change happen under one entry guard, so an invocation is never
  // cancelled on the strength of a check made against an older record.
  const CancelStep step = st.invocations.with_entry(id, [&](InvocationRecord* record) {
    if (record == nullptr) return CancelStep::not_found;
    refusal = ensure_tenant_scope(record->tenant_id, opening.envelope);
    if (refusal) return CancelStep::refused;
    if (record->state == kInvocationCompleted || record->state == kInvocationFailed) {
      return CancelStep::kept;
    }
    record->state = kInvocationCancelled;
    record->error = error_cancelled();
    return CancelStep::cancelled;
  });
  switch (step) {
    case CancelStep::not_found:
      *reply.mutable_error() = error_invocation_not_found();
      co_return std::move(reply);
    case CancelStep::refused:
      reply.set_allocated_error(refusal.release());
      co_return std::move(reply);
    case CancelStep::kept:
      break;
    case CancelStep::cancelled:
      // A running local execution is stopped (its child killed); its end is then recorded
      // without undoing the cancellation.
      cancel_running(st, id);
      notify_completion(st);
      break;
  }
  reply.set_state(st.invocations.with_entry_read(
      id, [](const InvocationRecord* record) { return record == nullptr ? 0 : record->state; }));
  co_return std::move(reply);
}

}  // namespace quor::runtime::invocation
