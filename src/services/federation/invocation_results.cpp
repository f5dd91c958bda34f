// WatchFederatedInvocations and ReportInvocationResult: the hub hands a member the invocations
// meant for its nodes and takes back their results.

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/request.h"
#include "services/common/watch.h"
#include "services/federation/federation.h"
#include "services/hub_link/federated_dispatch.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

enum class WatchCheck { missing, mismatch, member };

// Forwarded to the watch only while this is the member's newest watch, the target node is the
// member's and the invocation is of the member's tenant.
bool meant_for(const FederationState& fed, const v1::FederatedInvocation& invocation,
               const std::string& runtime_id, const std::string& tenant, std::uint64_t serial) {
  if (invocation.tenant_id() != tenant) return false;
  const bool owned = fed.federated_nodes.with_entry_read(
      invocation.target_node_id(), [&runtime_id](const v1::FederatedNodeEntry* row) {
        return row != nullptr && row->owner_runtime_id() == runtime_id;
      });
  return owned && fed.newest_watch.get(runtime_id) == serial;
}

v1::FederatedInvocationResultResponse report_refused(const v1::Envelope* envelope,
                                                     std::string_view code, std::string message) {
  v1::FederatedInvocationResultResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, code);
  reply.set_accepted(false);
  *reply.mutable_error() = error_new(code, std::move(message), false);
  return reply;
}

}  // namespace

asio::awaitable<Status> handle_watch_federated_invocations(
    const RuntimeContext& ctx, v1::WatchFederatedInvocationsRequest request, OperationContext& call,
    ServerSink<v1::FederatedInvocation>& sink) {
  using namespace asio::experimental::awaitable_operators;
  FederationState& fed = *ctx.state->federation;
  const Opening opening = open_stream(ctx, envelope_of(request), call, Gate::tenant);
  if (!opening.ok()) co_return stream_refusal();
  const std::string runtime_id(trim_unicode(request.runtime_id()));
  const WatchCheck check =
      fed.members.with_entry_read(runtime_id, [&](const FederationMember* member) {
        if (member == nullptr) return WatchCheck::missing;
        return member->tenant_id == opening.tenant &&
                       member->federation_id == request.federation_id()
                   ? WatchCheck::member
                   : WatchCheck::mismatch;
      });
  if (check == WatchCheck::missing) {
    co_return Status(StatusCode::NOT_FOUND, "federation member not found");
  }
  if (check == WatchCheck::mismatch) {
    co_return Status(StatusCode::PERMISSION_DENIED,
                     "federation watch request does not match active membership");
  }

  auto receiver = fed.dispatch.subscribe();
  // A reconnecting member's newer watch takes over from any older one it left behind, so one
  // invocation is never run twice by the same member.
  const std::uint64_t serial = fed.watch_serials.fetch_add(1) + 1;
  fed.newest_watch.insert_or_assign(runtime_id, serial);
  while (true) {
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    // A watch that fell behind lost invocations: it ends, and the member watches afresh.
    if (!std::holds_alternative<v1::FederatedInvocation>(next)) co_return Status::OK;
    auto& invocation = std::get<v1::FederatedInvocation>(next);
    if (!meant_for(fed, invocation, runtime_id, opening.tenant, serial)) continue;
    if (!co_await sink.write(std::move(invocation))) co_return kWatchEnded;
  }
}

asio::awaitable<Outcome<v1::FederatedInvocationResultResponse>> handle_report_invocation_result(
    const RuntimeContext& ctx, v1::FederatedInvocationResultRequest request,
    OperationContext& call) {
  (void)call;
  FederationState& fed = *ctx.state->federation;
  const v1::Envelope* envelope = envelope_of(request);
  TenantResult tenant_check = require_envelope_tenant(envelope);
  if (!tenant_check.ok())
    co_return report_refused(envelope, kCodeUnauthenticated, "unauthenticated");
  const std::string& tenant = tenant_check.tenant;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int64_t reported = request.state();
  const bool final_state = reported == kFederatedCompleted || reported == kFederatedFailed;
  // Timing out and cancelling are the hub's own decisions: a member that claims either is
  // refused and the record stays as it was.
  if (reported == kFederatedTimedOut || reported == kFederatedCancelled) {
    co_return report_refused(envelope, "QUOR_INVALID_ARGUMENT", "only terminal states accepted");
  }
  const std::string id(trim_unicode(request.federated_invocation_id()));
  const std::string reporter(trim_unicode(request.runtime_id()));
  // The reporter's current membership in the caller's tenant.
  const std::optional<std::string> reporter_federation_id = fed.members.with_entry_read(
      reporter, [&tenant](const FederationMember* member) -> std::optional<std::string> {
        if (member == nullptr || member->tenant_id != tenant) return std::nullopt;
        return member->federation_id;
      });

  std::shared_ptr<sync::Notifier> completion;
  fed.invocations.with_entry(id, [&](FederatedInvocationRecord* record) {
    // Only the membership the invocation was dispatched to may answer it, and only once.
    if (record == nullptr || record->owner_runtime_id.empty() ||
        record->owner_runtime_id != reporter || !reporter_federation_id ||
        *reporter_federation_id != record->owner_federation_id || record->tenant_id != tenant ||
        is_terminal_federated_state(record->state)) {
      return;
    }
    record->started_at_unix_ms = request.started_at_unix_ms();
    if (final_state) {
      record->state = static_cast<std::uint32_t>(request.state());
      record->completed_at_unix_ms = request.completed_at_unix_ms();
      record->executed_on_node_id = request.executed_on_node_id();
      record->result_bytes = request.result_bytes();
      record->result_content_type = request.result_content_type();
      record->execution_error =
          request.has_execution_error() ? std::optional(request.execution_error()) : std::nullopt;
    } else {
      // A member that answers with a state that is not final has still answered: its caller
      // learns the call failed instead of waiting out its time-out.
      record->state = kFederatedFailed;
      record->completed_at_unix_ms = now;
      record->executed_on_node_id = request.executed_on_node_id();
      record->result_bytes.clear();
      record->result_content_type.clear();
      record->execution_error =
          error_new("QUOR_INVALID_ARGUMENT", "only terminal states accepted", false);
    }
    completion = record->completion;
  });
  if (completion) {
    hub_link::leave_in_flight(fed, reporter, id);
    completion->notify_all();
  }
  if (!final_state) {
    co_return report_refused(envelope, "QUOR_INVALID_ARGUMENT", "only terminal states accepted");
  }
  v1::FederatedInvocationResultResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  reply.set_accepted(completion != nullptr);
  co_return reply;
}

}  // namespace quor::runtime::federation
