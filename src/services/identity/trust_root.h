#pragma once
// The runtime's trust root: read by anyone, replaced by an administrator.

#include <asio.hpp>

#include "quor/v1/identity.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

asio::awaitable<Outcome<v1::GetTrustRootResponse>> handle_get_trust_root(
    const RuntimeContext& ctx, v1::GetTrustRootRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::RotateTrustRootResponse>> handle_rotate_trust_root(
    const RuntimeContext& ctx, v1::RotateTrustRootRequest request, OperationContext& call);

}  // namespace quor::runtime::identity
