#pragma once
// The Policy service's administration: named policies of a tenant (stored and listed, never
// evaluated) and temporary overrides that force one (tenant, action, node, ability) combination
// to allow or deny. Every change empties the evaluation cache.

#include <asio/awaitable.hpp>

#include "quor/v1/policy.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::policy {

asio::awaitable<Outcome<v1::CreatePolicyResponse>> handle_create_policy(
    const RuntimeContext& ctx, v1::CreatePolicyRequest request, OperationContext& call);

// Replaces the rules whole; the name and creation time stay.
asio::awaitable<Outcome<v1::UpdatePolicyResponse>> handle_update_policy(
    const RuntimeContext& ctx, v1::UpdatePolicyRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetPolicyResponse>> handle_get_policy(const RuntimeContext& ctx,
                                                                  v1::GetPolicyRequest request,
                                                                  OperationContext& call);

// The caller's policies in the map's order; a positive `limit` caps how many.
asio::awaitable<Outcome<v1::ListPoliciesResponse>> handle_list_policies(
    const RuntimeContext& ctx, v1::ListPoliciesRequest request, OperationContext& call);

// One override per combination: a new one replaces the earlier. It expires
// max(expires_in_seconds, 1) seconds after creation.
asio::awaitable<Outcome<v1::CreateOverrideResponse>> handle_create_override(
    const RuntimeContext& ctx, v1::CreateOverrideRequest request, OperationContext& call);

// Succeeds also when nothing carries the id any more.
asio::awaitable<Outcome<v1::RevokeOverrideResponse>> handle_revoke_override(
    const RuntimeContext& ctx, v1::RevokeOverrideRequest request, OperationContext& call);

}  // namespace quor::runtime::policy
