#pragma once
// InvokeFanOut: one ability function run on several nodes of the caller's tenant at once, on
// the nodes the request names or on every placeable node that carries the ability. Admission is
// the tenant check and, per node, the policy; each admitted node runs in its own task, at most
// the call's parallelism of them at a time, and the reply lists the results as they finished.
// Nothing is recorded: no invocation record, event, circuit count or audit entry.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// Answers once every node's task has finished; ending the call stops the tasks still running.
asio::awaitable<Outcome<v1::InvokeFanOutResponse>> handle_invoke_fan_out(
    const RuntimeContext& ctx, v1::InvokeFanOutRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
