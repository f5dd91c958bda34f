#pragma once
// QueryAuditLog: the caller's tenant's entries of the in-memory audit ring, filtered.

#include <asio.hpp>

#include "quor/v1/observe.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

// Oldest first; a positive `limit` keeps the oldest matches. Never ends the call with a status.
asio::awaitable<Outcome<v1::QueryAuditLogResponse>> handle_query_audit_log(
    const RuntimeContext& ctx, v1::QueryAuditLogRequest request, OperationContext& call);

}  // namespace quor::runtime::observe
