#pragma once
// The Admin service: leader failover, tenant snapshots and their recovery check, component
// status and the reload calls. Every method but GetComponentStatus first runs the admin caller
// check (bearer token with an admin scope); GetComponentStatus needs only the envelope tenant.

#include <asio.hpp>

#include "quor/v1/admin.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

// Names a routable node of the caller's tenant as the runtime's one leader and audits it as
// "admin.failover".
asio::awaitable<Outcome<v1::FailoverResponse>> handle_failover(const RuntimeContext& ctx,
                                                                    v1::FailoverRequest request,
                                                                    OperationContext& call);

// Writes the tenant's census to "data/snapshots/<snapshot id>.json" under the working directory;
// a storage failure ends the call with INTERNAL.
asio::awaitable<Outcome<v1::SnapshotResponse>> handle_snapshot(const RuntimeContext& ctx,
                                                                    v1::SnapshotRequest request,
                                                                    OperationContext& call);

// Reads a snapshot back and reports the number of records it describes; changes nothing. An
// unusable snapshot id ends the call with INVALID_ARGUMENT.
asio::awaitable<Outcome<v1::RecoverResponse>> handle_recover(const RuntimeContext& ctx,
                                                                  v1::RecoverRequest request,
                                                                  OperationContext& call);

asio::awaitable<Outcome<v1::GetComponentStatusResponse>> handle_get_component_status(
    const RuntimeContext& ctx, v1::GetComponentStatusRequest request, OperationContext& call);

// Stores each positive limit under "scope:scope_id:limit_type" (unless dry_run); refuses the
// others one by one.
asio::awaitable<Outcome<v1::ReloadLimitsResponse>> handle_reload_limits(
    const RuntimeContext& ctx, v1::ReloadLimitsRequest request, OperationContext& call);

// Acknowledges the number of entries; the runtime keeps no bootstrap configuration.
asio::awaitable<Outcome<v1::ReloadBootstrapConfigResponse>> handle_reload_bootstrap_config(
    const RuntimeContext& ctx, v1::ReloadBootstrapConfigRequest request, OperationContext& call);

}  // namespace quor::runtime::admin
