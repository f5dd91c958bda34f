/*
 * Answers two read-only lookups over the invocation registry. GetInvocation turns the caller's
 * reference into an invocation id through the caller's tenant's request index. It then reads a
 * copy of the record and checks the tenant only after that, so an unknown id and another tenant's
 * id get different errors. ReplayResult finds the record through an idempotency scope built from
 * tenant, principal and key, and copies the outcome only once the record is terminal.
 */
#include "services/invocation/invocation_lookup.h"

#include <optional>
#include <utility>

#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

std::string caller_tenant(const v1::Envelope* envelope) {
  // A null envelope gives the empty tenant, and its request index entries are the ones searched.
  return envelope == nullptr ? std::string() : std::string(trim_unicode(envelope->tenant_id()));
}

v1::Error error_invocation_not_found() {
  return error_new("QUOR_INVOCATION_NOT_FOUND", "invocation not found", false);
}

asio::awaitable<Outcome<v1::GetInvocationResponse>> handle_get_invocation(
    const RuntimeContext& ctx, v1::GetInvocationRequest request, OperationContext& call) {
  v1::GetInvocationResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  InvocationState& st = *ctx.state->invocation;

  // A reference with no index entry for this tenant passes through unchanged, so one field accepts
  // either a request id or an invocation id. For example, tenant "t1" with reference "r9" reads
  // the id mapped from ("t1", "r9"), or else reads "r9" itself.
  const std::string id =
      resolve_invocation_reference(st, caller_tenant(opening.envelope), request.request_id());
  // The record comes back by value, so later changes to the stored record do not show in this
  // reply.
  const std::optional<InvocationRecord> record = read_invocation(st, id);
  if (!record) {
    *reply.mutable_error() = error_invocation_not_found();
    co_return std::move(reply);
  }
  // This checks the record's tenant, not the tenant used for resolution. The refusal's ownership
  // passes to the reply.
  if (auto refusal = ensure_tenant_scope(record->tenant_id, opening.envelope)) {
    reply.set_allocated_error(refusal.release());
    co_return std::move(reply);
  }
  reply.set_state(record->state);
  reply.set_selected_node_id(record->node_id);
  reply.set_scheduling_reason(record->reason);
  reply.set_result(record->result);
  reply.set_result_content_type(record->result_content_type);
  reply.set_elapsed_ms(record->elapsed_ms);
  reply.set_created_at_unix_ms(record->created_at_unix_ms);
  reply.set_completed_at_unix_ms(record->completed_at_unix_ms);
  // The record's own failure travels in the reply's error field next to the copied fields, so an
  // error here can mean a failed invocation rather than a failed lookup.
  if (record->error) *reply.mutable_error() = *record->error;
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::ReplayResultResponse>> handle_replay_result(
    const RuntimeContext& ctx, v1::ReplayResultRequest request, OperationContext& call) {
  v1::ReplayResultResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // On a refused gate the reply carries whatever open_call put into it. An empty key yields a
  // reply with neither an error nor replayed set.
  if (!opening.ok() || request.idempotency_key().empty()) co_return std::move(reply);

  const std::string scope = make_scope_key(opening.tenant, envelope_principal_id(opening.envelope),
                                           request.idempotency_key());
  const ScopeLookup found = try_claim_idempotency_key(ctx, scope);
  if (found.expired) {
    *reply.mutable_error() = error_replay_lookup(true);
    co_return std::move(reply);
  }
  // An unknown scope is not an error: the reply simply stays unreplayed.
  if (!found.record) co_return std::move(reply);
  const InvocationRecord& record = *found.record;
  // A record that is still accepted, admitted or running has no stored outcome yet.
  if (!is_terminal_invocation_state(record.state)) {
    *reply.mutable_error() = error_replay_lookup(false);
    co_return std::move(reply);
  }
  // A replay reports the stored outcome; the record's own error is not a failure of this call.
  reply.set_replayed(true);
  reply.set_state(record.state);
  reply.set_result(record.result);
  reply.set_result_content_type(record.result_content_type);
  reply.set_elapsed_ms(record.elapsed_ms);
  co_return std::move(reply);
}

}  // namespace quor::runtime::invocation
