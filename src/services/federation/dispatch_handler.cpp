// DispatchFederatedInvocation: a member asks the hub to run one of its invocations on a node of
// another member, and waits for the result.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/federation/federation.h"
#include "services/federation/member_registry.h"
#include "services/hub_link/federated_dispatch.h"
#include "services/invocation/admission_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

// Bounds on how long the hub waits for the result: a timeout_ms of 0 waits 1000 ms, one of 600000
// waits 300000 ms.
constexpr std::int64_t kShortestWaitMs = 1000;
constexpr std::int64_t kLongestWaitMs = 300000;

// Result of the source-runtime lookup, computed inside the member registry's read access.
enum class SourceCheck { missing, mismatch, member };

v1::DispatchFederatedInvocationResponse refused(const v1::Envelope* envelope,
                                                std::string_view status, v1::Error error) {
  // `status` goes into the header, the state is set to failed and `error` is moved in; no
  // invocation id is set.
  v1::DispatchFederatedInvocationResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, status);
  reply.set_state(static_cast<std::int32_t>(kFederatedFailed));
  *reply.mutable_error() = std::move(error);
  return reply;
}

v1::FederatedInvocation invocation_of(const v1::DispatchFederatedInvocationRequest& request,
                                      const std::string& source_runtime_id,
                                      const std::string& tenant) {
  // Copies the request into the invocation the owning member will run, under a fresh id, with the
  // hub's checked source id and tenant and the envelope's principal.
  v1::FederatedInvocation inv;
  inv.set_federated_invocation_id(new_hyphenated_id("fedinv"));
  inv.set_source_runtime_id(source_runtime_id);
  inv.set_tenant_id(tenant);
  inv.set_principal_id(envelope_principal_id(envelope_of(request)));
  inv.set_argument_bytes(request.arguments());
  inv.set_source_invocation_id(request.source_invocation_id());
  inv.set_target_node_id(request.target_node_id());
  inv.set_ability_name(request.ability_name());
  inv.set_function_name(request.function_name());
  inv.set_idempotency_key(request.idempotency_key());
  inv.set_content_type(request.content_type());
  *inv.mutable_metadata() = request.metadata();
  if (request.has_content_envelope()) *inv.mutable_content_envelope() = request.content_envelope();
  if (request.has_payload_ref()) *inv.mutable_payload_ref() = request.payload_ref();
  inv.set_target_tool_name(request.target_tool_name());
  inv.set_target_skill_id(request.target_skill_id());
  inv.set_target_agent_id_hint(request.target_agent_id_hint());
  inv.set_priority(request.priority());
  inv.set_target_kind(request.target_kind());
  inv.set_timeout_ms(request.timeout_ms());
  inv.set_terminal(false);
  // The hub counts the hop itself: the member that runs the call checks the limit on it.
  const std::uint64_t hops = invocation::federation_hop_count(request.metadata());
  (*inv.mutable_metadata())[std::string(invocation::kHopCountKey)] =
      std::to_string(std::min<std::uint64_t>(hops + 1, 0xFFFFFFFFull));
  // With a hop count of 3 read from the metadata the invocation carries "4"; the count is capped
  // at 4294967295 so adding one stays within 32 bits.
  return inv;
}

v1::DispatchFederatedInvocationResponse reply_from(const v1::Envelope* envelope,
                                                   const FederatedInvocationRecord& record) {
  // Elapsed is completion minus creation via saturating_sub; a timed-out record always gets the
  // standard timeout error, other non-completed states get their stored execution error if any,
  // and a completed one gets none.
  v1::DispatchFederatedInvocationResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  reply.set_federated_invocation_id(record.federated_invocation_id);
  reply.set_state(static_cast<std::int32_t>(record.state));
  reply.set_result(record.result_bytes);
  reply.set_result_content_type(record.result_content_type);
  reply.set_executed_on_node_id(record.executed_on_node_id);
  reply.set_target_runtime_id(record.owner_runtime_id);
  reply.set_elapsed_ms(saturating_sub(record.completed_at_unix_ms, record.created_at_unix_ms));
  if (record.state == kFederatedTimedOut) {
    *reply.mutable_error() = hub_link::federation_timeout_error();
  } else if (record.state != kFederatedCompleted && record.execution_error) {
    *reply.mutable_error() = *record.execution_error;
  }
  return reply;
}

}  // namespace

asio::awaitable<Outcome<v1::DispatchFederatedInvocationResponse>>
handle_dispatch_federated_invocation(const RuntimeContext& ctx,
                                     v1::DispatchFederatedInvocationRequest request,
                                     OperationContext& call) {
  (void)call;
  FederationState& fed = *ctx.state->federation;
  const v1::Envelope* envelope = envelope_of(request);
  TenantResult tenant_check = require_envelope_tenant(envelope);
  if (!tenant_check.ok()) {
    // The tenant error's own code doubles as the header status.
    const std::string code = tenant_check.error->code();
    co_return refused(envelope, code, std::move(*tenant_check.error));
  }
  const std::string tenant = std::move(tenant_check.tenant);
  // The source id is trimmed before it is looked up.
  const std::string source(trim_unicode(request.source_runtime_id()));
  const SourceCheck source_check =
      fed.members.with_entry_read(source, [&](const FederationMember* member) {
        if (member == nullptr) return SourceCheck::missing;
        return member->tenant_id == tenant && member->federation_id == request.federation_id()
                   ? SourceCheck::member
                   : SourceCheck::mismatch;
      });
  if (source_check == SourceCheck::missing) {
    co_return refused(envelope, "QUOR_NOT_FOUND",
                      error_new("QUOR_FEDERATION_SOURCE_RUNTIME_NOT_FOUND",
                                "source runtime is not a federation member", true));
  }
  if (source_check == SourceCheck::mismatch) {
    co_return refused(envelope, kCodeForbiddenTenantScope,
                      error_new("QUOR_FEDERATION_SOURCE_RUNTIME_INVALID",
                                "source federation session is invalid", true));
  }
  // The target must be a known federated node of the same tenant; the row is a copy, so later
  // registry changes do not affect it.
  const auto row = lookup_node_record(fed, request.target_node_id());
  if (!row) {
    co_return refused(
        envelope, "QUOR_NOT_FOUND",
        error_new("QUOR_FEDERATION_TARGET_NOT_FOUND", "target federated node not found", true));
  }
  if (row->node().tenant_id() != tenant) {
    co_return refused(
        envelope, kCodeForbiddenTenantScope,
        error_new(kCodeForbiddenTenantScope, "target node tenant scope mismatch", false));
  }

  v1::FederatedInvocation invocation = invocation_of(request, source, tenant);
  // The id is copied before the invocation is moved into the dispatch.
  const std::string id = invocation.federated_invocation_id();
  // The invocation is dispatched first; the audit entry then records it as accepted and names the
  // owner taken from the node row.
  hub_link::dispatch_to_owner_runtime(ctx, std::move(invocation));
  const nlohmann::json detail = {{"federated_invocation_id", id},
                                 {"function_name", request.function_name()},
                                 {"source_runtime_id", source},
                                 {"target_runtime_id", row->owner_runtime_id()}};
  co_await audit_append(ctx, new_hyphenated_id("req"), tenant, request.target_node_id(),
                        "federation.dispatch", "accepted", audit_detail(detail));

  const std::chrono::milliseconds wait(
      std::clamp<std::int64_t>(request.timeout_ms(), kShortestWaitMs, kLongestWaitMs));
  std::optional<FederatedInvocationRecord> record =
      co_await hub_link::await_federated_result(ctx, id, wait);
  // A record still open when the wait ends is expired by the hub; if expiring yields nothing, the
  // record is treated as lost.
  if (record && !is_terminal_federated_state(record->state)) {
    auto expired = hub_link::expire_federated_invocation(ctx, id);
    record = expired ? std::optional(std::move(expired->record)) : std::nullopt;
  }
  if (!record) {
    v1::DispatchFederatedInvocationResponse lost = refused(
        envelope, "QUOR_NOT_FOUND",
        error_new("QUOR_FEDERATION_STATE_LOST",
                  "federated invocation record disappeared before terminal completion", true));
    // Unlike the other refusals, the lost reply carries the invocation id.
    lost.set_federated_invocation_id(id);
    co_return lost;
  }
  // Whatever terminal state the record reached, expiry included, is reported with an OK header.
  co_return reply_from(envelope, *record);
}

}  // namespace quor::runtime::federation
