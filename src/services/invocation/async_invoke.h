#pragma once
// InvokeAsync: the whole admission of an invocation, then an answer at once with its id while
// a task runs it in the background. Clients follow it with GetInvocation, WatchInvocation or
// QueryInvocations.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The fingerprint an idempotency key binds: the lower-case hex SHA-256 of "invoke_async|" and
// the request's fields (metadata as cleaned by the handler).
std::string invoke_async_fingerprint(const v1::InvokeAsyncRequest& request);

// Admission in order: envelope signature, tenant, idempotency (scope, slot, fingerprint, replay),
// target, rate limit, placement, policy, circuit; then the record in state 1, decryption and the
// task. Every refusal answers in the reply with state 6 (header status "accepted"); only a key
// without a tenant ends the call with INVALID_ARGUMENT. A keyed refusal from the rate limit on
// is stored, so a repeat of the request replays it.
asio::awaitable<Outcome<v1::InvokeAsyncResponse>> handle_invoke_async(
    const RuntimeContext& ctx, v1::InvokeAsyncRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
