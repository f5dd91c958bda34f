#pragma once
// The node key methods: listing a node's keys, rotating a key with a proof made by the current
// key, revoking a key, and verifying a node's signature over arbitrary bytes.

#include <asio.hpp>

#include "quor/v1/identity.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

asio::awaitable<Outcome<v1::ListNodeKeysResponse>> handle_list_node_keys(
    const RuntimeContext& ctx, v1::ListNodeKeysRequest request, OperationContext& call);
// Ends the call with INVALID_ARGUMENT "node_id is required" when `node_id` is empty.
asio::awaitable<Outcome<v1::RotateNodeKeyResponse>> handle_rotate_node_key(
    const RuntimeContext& ctx, v1::RotateNodeKeyRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::RevokeNodeKeyResponse>> handle_revoke_node_key(
    const RuntimeContext& ctx, v1::RevokeNodeKeyRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::VerifySignatureResponse>> handle_verify_signature(
    const RuntimeContext& ctx, v1::VerifySignatureRequest request, OperationContext& call);

}  // namespace quor::runtime::identity
