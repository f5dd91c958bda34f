#pragma once
// QueryAuditLog: the caller's tenant's entries of the in-memory audit ring, filtered.

#include <asio.hpp>

#include "quor/v1/observe.pb.h"
#include "rpc/handler.h"

namespace quor::runtime::observe {

// Oldest first; a positive `limit` keeps the oldest matches. Never ends the call with a status.
asio::awaitable<rpc::Outcome<v1::QueryAuditLogResponse>> handle_query_audit_log(
    const RuntimeContext& ctx, v1::QueryAuditLogRequest request, rpc::CallContext& call);

}  // namespace quor::runtime::observe
