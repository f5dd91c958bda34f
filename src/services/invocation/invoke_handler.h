#pragma once
// The synchronous Invoke operation: admission (signed envelope, tenant, idempotency, target,
// rate limit, placement, policy, circuit), then the execution here or the hand-off to the
// runtime that owns the chosen node, ending in the shared terminal recording. Refusals answer in
// the reply's `error`. Callable in-process with the caller's own operation context.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

asio::awaitable<Outcome<v1::InvokeResponse>> handle_invoke(const RuntimeContext& ctx,
                                                           v1::InvokeRequest request,
                                                           OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
