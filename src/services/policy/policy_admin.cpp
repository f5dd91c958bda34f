// CreatePolicy, UpdatePolicy, GetPolicy, ListPolicies, CreateOverride and RevokeOverride.

#include "services/policy/policy_admin.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/policy/policy_state.h"
#include "services/policy/policy_support.h"

namespace quor::runtime::policy {

namespace {

using PolicyEntry = std::shared_ptr<v1::PolicyRecord>;

// Passed to the owned-entry helpers so they can compare a policy's stored tenant with the caller's
// tenant.
std::string_view policy_tenant(const PolicyEntry& p) { return p->tenant_id(); }

v1::Error policy_not_found() {
  return error_new("QUOR_POLICY_NOT_FOUND", "policy not found", false);
}

// now + max(seconds, 1) s, each step saturating.
std::int64_t override_expiry(std::int64_t now, std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Zero or negative seconds become 1, so an override always expires after its creation instant.
  // With now = 1000 and seconds = 0, the expiry is 2000.
  const std::int64_t s = std::max<std::int64_t>(seconds, 1);
  // The multiplication happens only when s is at most kMax / 1000, so s * 1000 cannot overflow;
  // any larger span clamps ms to kMax.
  const std::int64_t ms = s > kMax / 1000 ? kMax : s * 1000;
  // Comparing now with kMax - ms avoids overflowing the addition. With ms = kMax, any positive now
  // yields kMax, the latest representable instant.
  return now > kMax - ms ? kMax : now + ms;
}

}  // namespace

asio::awaitable<Outcome<v1::CreatePolicyResponse>> handle_create_policy(
    const RuntimeContext& ctx, v1::CreatePolicyRequest request, OperationContext& call) {
  PolicyState& st = *ctx.state->policy;
  v1::CreatePolicyResponse reply;
  // open_call receives the reply, so a refused opening is returned as it is; opening.tenant is the
  // tenant used for every ownership check below.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  auto record = std::make_shared<v1::PolicyRecord>();
  record->set_policy_id(new_prefixed_id("policy"));
  record->set_name(std::move(*request.mutable_name()));
  // The owner comes from the opening and not from the request, so a new policy always belongs to
  // the creating tenant.
  record->set_tenant_id(opening.tenant);
  *record->mutable_rules() = std::move(*request.mutable_rules());
  const std::int64_t now = ctx.clock->now_unix_ms();
  record->set_created_at_unix_ms(now);
  record->set_updated_at_unix_ms(now);
  // The id is copied into the reply before the next line moves the record into the map.
  reply.set_policy_id(record->policy_id());
  st.policies.insert_or_assign(reply.policy_id(), std::move(record));
  // The cache is cleared only after a successful insert; a refusal at the opening returns before
  // this.
  clear_eval_cache(st, "policy eval_cache cleared on create_policy");
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::UpdatePolicyResponse>> handle_update_policy(
    const RuntimeContext& ctx, v1::UpdatePolicyRequest request, OperationContext& call) {
  PolicyState& st = *ctx.state->policy;
  v1::UpdatePolicyResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  const std::int64_t now = ctx.clock->now_unix_ms();
  // The rules are moved out of the request, so the lambda must run at most once; the name and
  // creation time are left alone.
  auto replace_rules = [&request, now](PolicyEntry& p) {
    *p->mutable_rules() = std::move(*request.mutable_rules());
    p->set_updated_at_unix_ms(now);
  };
  const Owned<void> updated = with_owned_entry(st.policies, request.policy_id(), opening.tenant,
                                               policy_tenant, replace_rules);
  if (updated.absent()) {
    *reply.mutable_error() = policy_not_found();
  } else if (updated.other_tenant()) {
    *reply.mutable_error() = error_tenant_scope();
  } else {
    // Only the third outcome, a replacement on the caller's own policy, empties the cache;
    // not-found and wrong-tenant replies leave it intact.
    clear_eval_cache(st, "policy eval_cache cleared on update_policy");
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetPolicyResponse>> handle_get_policy(const RuntimeContext& ctx,
                                                                  v1::GetPolicyRequest request,
                                                                  OperationContext& call) {
  const PolicyState& st = *ctx.state->policy;
  v1::GetPolicyResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  Owned<v1::PolicyRecord> found =
      with_owned_entry_read(st.policies, request.policy_id(), opening.tenant, policy_tenant,
                            [](const PolicyEntry& p) { return *p; });
  if (found.absent()) {
    *reply.mutable_error() = policy_not_found();
  } else if (found.other_tenant()) {
    *reply.mutable_error() = error_tenant_scope();
  } else {
    *reply.mutable_policy() = std::move(*found.value);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::ListPoliciesResponse>> handle_list_policies(
    const RuntimeContext& ctx, v1::ListPoliciesRequest request, OperationContext& call) {
  const PolicyState& st = *ctx.state->policy;
  v1::ListPoliciesResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  // A limit of zero or below means no cap.
  const std::int32_t limit = request.limit();
  // The walk stops at the first record past the limit.
  st.policies.any_of_read([&](const std::string&, const PolicyEntry& p) {
    // Returning false for another tenant's record skips it and keeps the walk going, because
    // any_of_read stops only on true.
    if (p->tenant_id() != opening.tenant) return false;
    *reply.add_policies() = *p;
    // With limit = 2, the first match returns false at size 1 and the second returns true at size
    // 2, so exactly two are listed. With limit = 0, the walk never stops early.
    return limit > 0 && reply.policies_size() >= limit;
  });
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::CreateOverrideResponse>> handle_create_override(
    const RuntimeContext& ctx, v1::CreateOverrideRequest request, OperationContext& call) {
  PolicyState& st = *ctx.state->policy;
  v1::CreateOverrideResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  // A node the registry does not hold may still be named.
  if (!request.node_id().empty()) {
    const auto node_tenant = registered_node_tenant(*ctx.state, request.node_id());
    // Only a registered node owned by another tenant refuses. An empty node_id skips the lookup,
    // and the override then covers the empty node.
    if (node_tenant && *node_tenant != opening.tenant) {
      *reply.mutable_error() = error_tenant_scope();
      co_return std::move(reply);
    }
  }
  PolicyOverride entry;
  entry.override_id = new_prefixed_id("override");
  entry.kind = "temporary-override";
  entry.effect = std::move(*request.mutable_effect());
  entry.reason = std::move(*request.mutable_reason());
  // override_expiry places the expiry strictly after the current time, clamped at the int64
  // maximum.
  entry.expires_at_unix_ms =
      override_expiry(ctx.clock->now_unix_ms(), request.expires_in_seconds());
  reply.set_override_id(entry.override_id);
  reply.set_expires_at_unix_ms(entry.expires_at_unix_ms);

  // The caller's tenant is part of the key, so tenants never share an override. insert_or_assign
  // replaces any earlier override for the same combination.
  PolicyOverrideKey key{opening.tenant, std::move(*request.mutable_action()),
                        std::move(*request.mutable_node_id()),
                        std::move(*request.mutable_ability_name())};
  st.overrides.insert_or_assign(std::move(key), std::move(entry));
  // The index maps the new id to its tenant; RevokeOverride reads it to check ownership.
  st.override_index.insert_or_assign(reply.override_id(), opening.tenant);
  clear_eval_cache(st, "policy eval_cache cleared on create_override");
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::RevokeOverrideResponse>> handle_revoke_override(
    const RuntimeContext& ctx, v1::RevokeOverrideRequest request, OperationContext& call) {
  PolicyState& st = *ctx.state->policy;
  v1::RevokeOverrideResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  const std::string& id = request.override_id();
  const auto owner = st.override_index.get(id);
  if (owner && *owner != opening.tenant) {
    *reply.mutable_error() = error_tenant_scope();
    co_return std::move(reply);
  }
  // An override whose id the index gives to nobody, or to another tenant, stays.
  std::vector<std::string> revoked;
  st.overrides.remove_where([&](const PolicyOverrideKey&, const PolicyOverride& o) {
    // The index is re-read for each candidate, so only entries whose id matches and whose indexed
    // owner is the caller are removed.
    if (o.override_id != id || st.override_index.get(id) != opening.tenant) return false;
    revoked.push_back(o.override_id);
    return true;
  });
  // Index entries are erased only after remove_where has finished, outside its callback.
  for (const std::string& gone : revoked) st.override_index.erase(gone);
  // The cache is cleared even when nothing was removed.
  clear_eval_cache(st, "policy eval_cache cleared on revoke_override");
  co_return std::move(reply);
}

}  // namespace quor::runtime::policy
