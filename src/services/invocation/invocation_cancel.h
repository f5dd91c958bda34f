#pragma once
// CancelInvocation: marks an unfinished invocation of the caller's tenant cancelled.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The reference is a request id of the caller's tenant or an invocation id. A completed or
// failed invocation is left as it is and its state reported; any other becomes 8 with the error
// "QUOR_CANCELLED" "cancelled by caller". The reply's state is read back after the change (0 when
// the record is gone, unknown or another tenant's).
asio::awaitable<Outcome<v1::CancelInvocationResponse>> handle_cancel_invocation(
    const RuntimeContext& ctx, v1::CancelInvocationRequest request, OperationContext& call);

}  // namespace invocation
}  // namespace quor::runtime
