#pragma once
// QueryInvocations: the caller's tenant's invocations that match a set of filters.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// Filters left empty or at 0 match everything; a positive `limit` caps the summaries. Summaries
// come in the registry's own order; each names its invocation by request id, or by invocation id
// when it has none.
asio::awaitable<Outcome<v1::QueryInvocationsResponse>> handle_query_invocations(
    const RuntimeContext& ctx, v1::QueryInvocationsRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
