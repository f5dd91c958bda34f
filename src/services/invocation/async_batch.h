#pragma once
// InvokeBatchAsync: many invocations admitted one by one and answered before any runs; each
// admitted item runs in its own task under the batch's own parallelism and the runtime's invoke
// limit.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// A requested parallelism of 0 or above max(`cap`, 1) gives that cap; any other is kept.
std::int32_t effective_batch_parallelism(std::int32_t requested, std::uint32_t cap);

// The tenant and the rate limit refuse the whole batch (no items); target resolution,
// placement, policy and the circuit refuse single items (state 6, no invocation id, no record).
// An admitted item is stored in state 1 with reason "batch_async" and no request index entry,
// and publishes no "running" event.
asio::awaitable<Outcome<v1::InvokeBatchAsyncResponse>> handle_invoke_batch_async(
    const RuntimeContext& ctx, v1::InvokeBatchAsyncRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
