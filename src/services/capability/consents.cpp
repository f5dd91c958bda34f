// GrantConsent, ListConsents and RevokeConsent. No lock of the consent registry is held while the
// node registry is read: a consent's node is looked up after its entry is released.

#include "services/capability/consents.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quor/v1/capability.pb.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// Used when a grant asks for no lifetime or for a non-positive one.
constexpr std::int64_t kDefaultLifetimeSeconds = 3600;
constexpr std::int64_t kMaxLifetimeSeconds = 86400;

// Maps the requested seconds to the stored lifetime: -5 or 0 gives 3600, 600 stays 600, and 90000
// is cut to 86400.
std::int64_t effective_lifetime(std::int64_t requested_seconds) {
  if (requested_seconds <= 0) return kDefaultLifetimeSeconds;
  return requested_seconds < kMaxLifetimeSeconds ? requested_seconds : kMaxLifetimeSeconds;
}

// Copies every stored field, `active` included, so revoked consents appear with active false.
v1::Consent consent_view(const Consent& consent) {
  v1::Consent view;
  view.set_consent_id(consent.consent_id);
  view.set_node_id(consent.node_id);
  view.set_ability_name(consent.ability_name);
  view.set_scope(consent.scope);
  view.set_granted_by(consent.granted_by);
  view.set_granted_at_unix_ms(consent.granted_at_unix_ms);
  view.set_expires_at_unix_ms(consent.expires_at_unix_ms);
  view.set_active(consent.active);
  return view;
}

}  // namespace

// Copies the matching consents out during the registry walk, then resolves node tenants from the
// copies, so ownership is judged with no entry held.
std::vector<Consent> visible_consents(const RuntimeState& state, const std::string& tenant,
                                      const std::string& node_filter) {
  std::vector<Consent> candidates;
  state.capability->consents.for_each_read([&](const std::string&, const Consent& consent) {
    // An empty filter keeps every consent; otherwise the node id must match exactly.
    if (node_filter.empty() || consent.node_id == node_filter) candidates.push_back(consent);
  });
  // One look-up per node, however many consents it has.
  std::unordered_map<std::string, bool> node_is_callers;
  std::vector<Consent> visible;
  for (Consent& consent : candidates) {
    // The slot starts as not visible and is filled only the first time a node is seen, so later
    // consents of the same node reuse the answer.
    auto [it, fresh] = node_is_callers.try_emplace(consent.node_id, false);
    if (fresh) {
      const auto node_tenant = control_plane::node_tenant_of(state, consent.node_id);
      // An unregistered node gives false, so consents whose node is gone are listed to no one.
      it->second = node_tenant && *node_tenant == tenant;
    }
    // Moving is fine because `candidates` is a local copy dropped on return.
    if (it->second) visible.push_back(std::move(consent));
  }
  return visible;
}

asio::awaitable<Outcome<v1::GrantConsentResponse>> handle_grant_consent(
    const RuntimeContext& ctx, v1::GrantConsentRequest request, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GrantConsentResponse reply;
  // On a failed opening the reply goes back as open_call left it, before any registry is read.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  // The node must be registered now; an unknown id answers node-not-found rather than a scope
  // error.
  const auto node_tenant = control_plane::node_tenant_of(st, request.node_id());
  if (!node_tenant) {
    *reply.mutable_error() = control_plane::node_not_found();
    co_return reply;
  }
  if (*node_tenant != opening.tenant) {
    *reply.mutable_error() = error_tenant_scope();
    co_return reply;
  }

  const std::int64_t lifetime = effective_lifetime(request.expires_in_seconds());
  Consent consent;
  consent.consent_id = new_hyphenated_id("consent");
  consent.node_id = request.node_id();
  consent.ability_name = request.ability_name();
  consent.scope = request.scope();
  consent.granted_by = request.granted_by();
  consent.granted_at_unix_ms = ctx.clock->now_unix_ms();
  // In milliseconds: granted at 1000000 with a lifetime of 3600 gives 1000000 + 3600000 = 4600000.
  consent.expires_at_unix_ms = consent.granted_at_unix_ms + lifetime * 1000;
  consent.active = true;

  // The reply is filled before `consent` is moved into the registry below.
  reply.set_consent_id(consent.consent_id);
  reply.set_expires_at_unix_ms(consent.expires_at_unix_ms);
  reply.set_expires_in_seconds(lifetime);
  // The key is copied first so that it is not read from a `consent` the same call moves from; the
  // order in which arguments are evaluated is unspecified.
  std::string key = consent.consent_id;
  st.capability->consents.insert_or_assign(std::move(key), std::move(consent));
  co_return reply;
}

asio::awaitable<Outcome<v1::ListConsentsResponse>> handle_list_consents(
    const RuntimeContext& ctx, v1::ListConsentsRequest request, OperationContext& call) {
  v1::ListConsentsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  for (const Consent& consent : visible_consents(*ctx.state, opening.tenant, request.node_id())) {
    *reply.add_consents() = consent_view(consent);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::RevokeConsentResponse>> handle_revoke_consent(
    const RuntimeContext& ctx, v1::RevokeConsentRequest request, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::RevokeConsentResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  auto& consents = st.capability->consents;
  // Only the node id is copied out under read access, so the node registry is consulted with no
  // consent entry held.
  const std::optional<std::string> node_id = consents.with_entry_read(
      request.consent_id(), [](const Consent* consent) -> std::optional<std::string> {
        if (consent == nullptr) return std::nullopt;
        return consent->node_id;
      });
  // Revoking what does not exist leaves nothing to do.
  if (!node_id) co_return reply;
  // A consent outlives its node; once the node is gone the consent can still be revoked.
  const auto node_tenant = control_plane::node_tenant_of(st, *node_id);
  // Only a registered node of another tenant refuses; with no node at all, any caller that passed
  // the opening may revoke.
  if (node_tenant && *node_tenant != opening.tenant) {
    *reply.mutable_error() = error_tenant_scope();
    co_return reply;
  }
  // A consent's node never changes, so the check above still holds for the entry found here.
  consents.with_entry(request.consent_id(), [](Consent* consent) {
    // The second access tolerates a missing entry; an already inactive consent stays inactive, so
    // revoking twice succeeds.
    if (consent != nullptr) consent->active = false;
  });
  co_return reply;
}

}  // namespace quor::runtime::capability
