#pragma once
// GetInvocation and ReplayResult: reads of stored invocations, by reference or by idempotency
// key. Neither changes a record, publishes an event or writes an audit entry.

#include <asio/awaitable.hpp>
#include <string>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The invocation named by a request id of the caller's tenant or by its invocation id. The
// tenant is checked after the record is found: "QUOR_INVOCATION_NOT_FOUND" for an unknown id,
// the tenant scope error for another tenant's invocation.
asio::awaitable<Outcome<v1::GetInvocationResponse>> handle_get_invocation(
    const RuntimeContext& ctx, v1::GetInvocationRequest request, OperationContext& call);

// The stored result of the invocation an idempotency key of the caller (tenant and principal)
// stands for. `replayed` only for a finished invocation; one still running is
// "QUOR_REPLAY_RESULT_IN_PROGRESS", one past the idempotency window
// "QUOR_REPLAY_RESULT_EXPIRED"; an unknown or empty key is simply not replayed.
asio::awaitable<Outcome<v1::ReplayResultResponse>> handle_replay_result(
    const RuntimeContext& ctx, v1::ReplayResultRequest request, OperationContext& call);

// The envelope's tenant, trimmed: the tenant whose request ids a reference is looked up among.
// Empty without an envelope.
std::string caller_tenant(const v1::Envelope* envelope);

// "QUOR_INVOCATION_NOT_FOUND" "invocation not found", not retryable.
v1::Error error_invocation_not_found();

}  // namespace invocation
}  // namespace quor::runtime
