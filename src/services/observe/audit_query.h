#pragma once
// QueryAuditLog: the caller's tenant's entries of the in-memory audit ring, filtered.

#include <asio.hpp>
#include <cstddef>
#include <string>

#include "quor/v1/observe.pb.h"
#include "runtime/sync/shutdown_token.h"
#include "services/common/operation.h"
#include "state/audit_ring.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

// Entries a walk looks at between two checks of its call's end: a few milliseconds of copying.
inline constexpr std::size_t kAuditWalkBlock = 4096;

// What one walk of the ring did.
struct AuditWalk {
  std::size_t visited = 0;
  // It stopped because its call ended; what it copied is then incomplete.
  bool cancelled = false;
};

// Walks `ring` oldest first and copies into `reply` each entry of `tenant` that the request's
// filters keep, stopping at the request's positive limit. Checks `done` before every block of
// kAuditWalkBlock entries and stops once it is cancelled. Takes as long as the ring is big: run it
// off the call workers.
AuditWalk collect_audit_entries(const AuditRing& ring, const std::string& tenant,
                                const v1::QueryAuditLogRequest& request,
                                const sync::ShutdownToken& done, v1::QueryAuditLogResponse& reply);

// Oldest first; a positive `limit` keeps the oldest matches. Never ends the call with a status,
// except CANCELLED once the call has ended mid-walk (the partial reply is dropped).
asio::awaitable<Outcome<v1::QueryAuditLogResponse>> handle_query_audit_log(
    const RuntimeContext& ctx, v1::QueryAuditLogRequest request, OperationContext& call);

}  // namespace quor::runtime::observe
