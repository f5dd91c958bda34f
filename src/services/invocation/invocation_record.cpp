/*
 * Provides the registry operations over InvocationState's sharded maps: records keyed by
 * invocation id, and a request index keyed by (tenant, request id). Resolution reads that index
 * first and falls back to the reference itself. A refused request that carries an idempotency
 * scope becomes a complete failed record, indexed by request id and by scope, so later lookups
 * treat it like any finished invocation.
 */
#include "services/invocation/invocation_record.h"

#include <utility>

#include "services/invocation/idempotency.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

void insert_invocation(InvocationState& state, InvocationRecord record) {
  // The id is copied out first because the record itself is moved into the map in the same call.
  std::string id = record.invocation_id;
  state.invocations.insert_or_assign(std::move(id), std::move(record));
}

bool update_invocation(InvocationState& state, const std::string& invocation_id,
                       const std::function<void(InvocationRecord&)>& change) {
  // A missing id yields false without calling `change`; otherwise `change` edits the stored record
  // in place.
  return state.invocations.with_entry(invocation_id, [&](InvocationRecord* record) {
    if (record == nullptr) return false;
    change(*record);
    return true;
  });
}

std::optional<InvocationRecord> read_invocation(const InvocationState& state,
                                                const std::string& invocation_id) {
  return state.invocations.get(invocation_id);
}

void index_request(InvocationState& state, std::string_view tenant, std::string_view request_id,
                   std::string_view invocation_id) {
  state.request_index.insert_or_assign({std::string(tenant), std::string(request_id)},
                                       std::string(invocation_id));
}

std::string resolve_invocation_reference(const InvocationState& state, std::string_view tenant,
                                         std::string_view reference) {
  auto mapped = state.request_index.get({std::string(tenant), std::string(reference)});
  return mapped ? std::move(*mapped) : std::string(reference);
}

void record_rejected_invocation(const RuntimeContext& ctx, RejectedInvocation rejected) {
  // Without a scope key no retry could reach the record, so nothing is stored, not even the
  // request index entry.
  if (rejected.scope_key.empty()) return;
  InvocationState& state = *ctx.state->invocation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // Indexed first, while tenant_id and request_id are still intact; both are moved into the record
  // below.
  index_request(state, rejected.tenant_id, rejected.request_id, rejected.invocation_id);
  InvocationRecord record;
  record.invocation_id = rejected.invocation_id;
  record.request_id = std::move(rejected.request_id);
  record.function_name = std::move(rejected.function_name);
  record.node_id = std::move(rejected.node_id);
  record.tenant_id = std::move(rejected.tenant_id);
  record.reason = std::move(rejected.reason);
  record.result = std::move(rejected.result);
  // The content type is set to JSON regardless of what `result` holds.
  record.result_content_type = "application/json";
  record.idempotency_slot_key = rejected.scope_key;
  record.error = std::move(rejected.error);
  record.created_at_unix_ms = now;
  record.completed_at_unix_ms = now;
  record.state = kInvocationFailed;
  insert_invocation(state, std::move(record));
  // The scope key is published only after the record it names has been stored.
  idempotency_index_insert(ctx, rejected.scope_key, rejected.invocation_id);
}

}  // namespace quor::runtime::invocation
