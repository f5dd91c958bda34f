#include "services/observe/audit_query.h"

#include "runtime/clock.h"
#include "runtime/heap_release.h"
#include "runtime/ids.h"
#include "services/common/blocking.h"
#include "services/common/opening.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

bool matches(const AuditEntry& entry, const std::string& tenant,
             const v1::QueryAuditLogRequest& request) {
  if (entry.tenant_id != tenant) return false;
  if (!request.action().empty() && entry.action != request.action()) return false;
  if (!request.node_id().empty() && entry.node_id != request.node_id()) return false;
  if (!request.request_id().empty() && entry.request_id != request.request_id()) return false;
  if (request.after_unix_ms() > 0 && entry.timestamp_unix_ms < request.after_unix_ms()) {
    return false;
  }
  if (request.before_unix_ms() > 0 && entry.timestamp_unix_ms > request.before_unix_ms()) {
    return false;
  }
  return true;
}

void copy_entry(const AuditEntry& from, v1::AuditEntry& to) {
  to.set_entry_id(from.entry_id);
  to.set_request_id(from.request_id);
  to.set_tenant_id(from.tenant_id);
  to.set_node_id(from.node_id);
  to.set_action(from.action);
  to.set_outcome(from.outcome);
  to.set_detail_json(from.detail_json);
  to.set_timestamp_unix_ms(from.timestamp_unix_ms);
}

}  // namespace

AuditWalk collect_audit_entries(const AuditRing& ring, const std::string& tenant,
                                const v1::QueryAuditLogRequest& request,
                                const sync::ShutdownToken& done, v1::QueryAuditLogResponse& reply) {
  const std::size_t limit = request.limit() > 0 ? static_cast<std::size_t>(request.limit()) : 0;
  AuditWalk walk;
  std::size_t kept = 0;
  // The walk holds no lock, so appends go on while the reply is built.
  ring.visit([&](const AuditEntry& entry) {
    if (walk.visited % kAuditWalkBlock == 0 && done.is_cancelled()) {
      walk.cancelled = true;
      return false;
    }
    ++walk.visited;
    if (matches(entry, tenant, request)) {
      copy_entry(entry, *reply.add_entries());
      ++kept;
    }
    return limit == 0 || kept < limit;
  });
  return walk;
}

asio::awaitable<Outcome<v1::QueryAuditLogResponse>> handle_query_audit_log(
    const RuntimeContext& ctx, v1::QueryAuditLogRequest request, OperationContext& call) {
  v1::QueryAuditLogResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  // A full ring takes seconds to walk and copy, so the walk runs on the blocking pool. A walk
  // whose call ended drops what it copied there as well: freeing a million entries is no work
  // for a call worker either.
  auto walk = run_blocking(ctx.blocking, [&]() {
    const AuditWalk done =
        collect_audit_entries(ctx.state->audit_ring, opening.tenant, request, call.done, reply);
    if (!done.cancelled) return false;
    {
      v1::QueryAuditLogResponse dropped;
      dropped.Swap(&reply);
    }
    request_heap_release();
    return true;
  });
  if (co_await std::move(walk)) co_return Status(StatusCode::CANCELLED, "call cancelled");
  co_return std::move(reply);
}

}  // namespace quor::runtime::observe
