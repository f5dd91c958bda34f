#pragma once
// InvokeBatch: the items of one request run inside the call, one after another in request
// order, each admitted on its own (target, placement, policy, circuit breaker) after one tenant
// check and one rate-limit check for the whole batch. Items leave no invocation record, event or
// audit entry; only the circuit breakers remember them.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

asio::awaitable<Outcome<v1::InvokeBatchResponse>> handle_invoke_batch(
    const RuntimeContext& ctx, v1::InvokeBatchRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
