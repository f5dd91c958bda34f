/*
 * Create, get and update all open the call with the caller gate and then run
 * refuse_tenant_request, so each checks the id's form, the caller and the tenant scope in the same
 * order. Create and update also need an admin scope on the caller's token. Tenants live in the
 * identity state's tenants map keyed by tenant id, and their quota and policy overrides are copied
 * between protobuf maps and stored maps.
 */
#include "services/identity/tenants.h"

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/caller_check.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

namespace {

// The steps the three methods share after the opening: the requested tenant's form, then the
// caller check's refusal (already in the reply), then the tenant scope. True when `reply` now
// carries the error that ends the call.
template <typename Reply>
bool refuse_tenant_request(const Opening& opening, const std::string& requested_tenant,
                           Reply& reply) {
  // The id's form is checked before the opening's result, so for a malformed id this error
  // replaces any refusal open_call already wrote.
  if (auto error = validate_tenant_id(requested_tenant)) {
    *reply.mutable_error() = std::move(*error);
    return true;
  }
  if (!opening.ok()) return true;
  if (auto error = check_identity_tenant_scope(opening.tenant, requested_tenant)) {
    *reply.mutable_error() = std::move(*error);
    return true;
  }
  return false;
}

void merge_into(std::map<std::string, std::string>& stored,
                const google::protobuf::Map<std::string, std::string>& changes) {
  // Keys in the change overwrite, the rest stay, and nothing is removed. Stored {a:1, b:2} with
  // changes {b:3, c:4} becomes {a:1, b:3, c:4}.
  for (const auto& [key, value] : changes) stored[key] = value;
}

}  // namespace

asio::awaitable<Outcome<v1::CreateTenantResponse>> handle_create_tenant(
    const RuntimeContext& ctx, v1::CreateTenantRequest request, OperationContext& call) {
  v1::CreateTenantResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (refuse_tenant_request(opening, request.tenant_id(), reply)) co_return reply;
  if (!has_admin_scope(opening.caller.token.scopes)) {
    *reply.mutable_error() =
        error_forbidden("creating tenant requires admin scope on presented token");
    co_return reply;
  }
  const std::int64_t now = ctx.clock->now_unix_ms();
  Tenant tenant;
  tenant.tenant_id = request.tenant_id();
  tenant.display_name = request.display_name();
  tenant.quota = {request.quota().begin(), request.quota().end()};
  tenant.policy_overrides = {request.policy_overrides().begin(), request.policy_overrides().end()};
  tenant.created_at_unix_ms = now;
  // A new tenant's creation and update times are the same instant.
  tenant.updated_at_unix_ms = now;
  // An existing tenant of that id is left as it was and the call fails, so creating it twice never
  // resets its fields or times.
  if (!ctx.state->identity->tenants.try_insert(request.tenant_id(), std::move(tenant))) {
    *reply.mutable_error() =
        error_new("QUOR_TENANT_ALREADY_EXISTS", "tenant already exists", false);
    co_return reply;
  }
  reply.set_tenant_id(request.tenant_id());
  reply.set_created_at_unix_ms(now);
  co_return reply;
}

asio::awaitable<Outcome<v1::GetTenantResponse>> handle_get_tenant(const RuntimeContext& ctx,
                                                                  v1::GetTenantRequest request,
                                                                  OperationContext& call) {
  v1::GetTenantResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (refuse_tenant_request(opening, request.tenant_id(), reply)) co_return reply;
  std::optional<Tenant> tenant = ctx.state->identity->tenants.get(request.tenant_id());
  if (!tenant) {
    *reply.mutable_error() = error_new("QUOR_TENANT_NOT_FOUND", "tenant not found", false);
    co_return reply;
  }
  // The fields are moved out of the local copy returned by get, which is discarded afterwards.
  reply.set_tenant_id(std::move(tenant->tenant_id));
  reply.set_display_name(std::move(tenant->display_name));
  reply.mutable_quota()->insert(tenant->quota.begin(), tenant->quota.end());
  reply.mutable_policy_overrides()->insert(tenant->policy_overrides.begin(),
                                           tenant->policy_overrides.end());
  reply.set_created_at_unix_ms(tenant->created_at_unix_ms);
  reply.set_updated_at_unix_ms(tenant->updated_at_unix_ms);
  co_return reply;
}

asio::awaitable<Outcome<v1::UpdateTenantResponse>> handle_update_tenant(
    const RuntimeContext& ctx, v1::UpdateTenantRequest request, OperationContext& call) {
  v1::UpdateTenantResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (refuse_tenant_request(opening, request.tenant_id(), reply)) co_return reply;
  if (!has_admin_scope(opening.caller.token.scopes)) {
    *reply.mutable_error() =
        error_forbidden("updating tenant requires admin scope on presented token");
    co_return reply;
  }
  std::int64_t now = 0;
  const bool found = ctx.state->identity->tenants.with_entry(request.tenant_id(), [&](Tenant* tenant) {
    if (tenant == nullptr) return false;
    // Read under the entry's lock, so that of two updates the later one has the later time.
    now = ctx.clock->now_unix_ms();
    // An empty display_name means no change, so this method cannot clear a tenant's name.
    if (!request.display_name().empty()) tenant->display_name = request.display_name();
    // Quota and overrides are merged, not replaced, so an update that leaves them empty keeps the
    // stored values.
    merge_into(tenant->quota, request.quota());
    merge_into(tenant->policy_overrides, request.policy_overrides());
    tenant->updated_at_unix_ms = now;
    return true;
  });
  if (!found) {
    *reply.mutable_error() = error_new("QUOR_TENANT_NOT_FOUND", "tenant not found", false);
    co_return reply;
  }
  // now is set only when the tenant was found, which is the only case that reaches this line.
  reply.set_updated_at_unix_ms(now);
  co_return reply;
}

}  // namespace quor::runtime::identity
