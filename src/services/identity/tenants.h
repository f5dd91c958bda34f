#pragma once
// The tenant registry: create, read and update a tenant's display name, quota and policy
// overrides. A tenant is always addressed from inside: the envelope names the same tenant.

#include <asio.hpp>

#include "quor/v1/identity.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

asio::awaitable<Outcome<v1::CreateTenantResponse>> handle_create_tenant(
    const RuntimeContext& ctx, v1::CreateTenantRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::GetTenantResponse>> handle_get_tenant(const RuntimeContext& ctx,
                                                                       v1::GetTenantRequest request,
                                                                       OperationContext& call);
asio::awaitable<Outcome<v1::UpdateTenantResponse>> handle_update_tenant(
    const RuntimeContext& ctx, v1::UpdateTenantRequest request, OperationContext& call);

}  // namespace quor::runtime::identity
