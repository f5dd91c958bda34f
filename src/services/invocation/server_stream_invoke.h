#pragma once
// InvokeServerStream: one ability function run with its output streamed while it is produced.
// The call is admitted like a single invocation (signed envelope, tenant, target, rate limit,
// placement, policy, circuit breaker, payload decryption) and refused with a status before any
// item; an admitted call streams one item per execution item, each payload encrypted on its own
// when the request asks for encrypted responses, and ends after the terminal or failed item.
// Nothing is recorded under the stream's invocation id; the execution keeps its own record.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The execution runs in its own task: a client that goes away or a stream that ends early (an
// item whose encryption failed) does not stop it; its later items are dropped.
asio::awaitable<Status> handle_invoke_server_stream(
    const RuntimeContext& ctx, v1::InvokeServerStreamRequest request, OperationContext& call,
    ServerSink<v1::InvokeServerStreamResponse>& sink);

}  // namespace invocation
}  // namespace quor::runtime
