// JoinFederation and LeaveFederation on the hub.

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/audit.h"
#include "runtime/ids.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/federation/federation.h"
#include "services/federation/inventory_fingerprint.h"
#include "services/federation/member_registry.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

// Error codes this file answers joins with; a bad token gets its own code, every other rejected
// field the generic one.
constexpr std::string_view kJoinTokenInvalid = "QUOR_FEDERATION_JOIN_TOKEN_INVALID";
constexpr std::string_view kInvalidArgument = "QUOR_INVALID_ARGUMENT";

// A hub without a configured token admits nobody: an empty token never means "open". The
// presented token, trimmed, must match in length and then in every byte, compared in constant
// time.
bool join_token_accepted(const std::string& configured, std::string_view presented) {
  if (configured.empty()) return false;
  const std::string_view token = trim_unicode(presented);
  if (token.empty() || token.size() != configured.size()) return false;
  return CRYPTO_memcmp(token.data(), configured.data(), token.size()) == 0;
}

// A failed join: the header and the error carry the same code, and the error is marked not
// retryable.
v1::JoinFederationResponse join_failure(const v1::Envelope* envelope, std::string_view code) {
  v1::JoinFederationResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, code);
  *reply.mutable_error() = error_new(code, "federation join failed", false);
  return reply;
}

// absent: no entry under the runtime id; other_tenant: an entry exists but belongs to another
// tenant and is left alone; full: the member cap stopped a new entry.
enum class JoinResult { absent, other_tenant, created, rejoined, full };

}  // namespace

// Checks run in order: envelope tenant, join token, runtime id. A runtime id already known in this
// tenant is re-joined in place; an unknown one takes a slot under the cap and gets a new entry.
asio::awaitable<Outcome<v1::JoinFederationResponse>> handle_join_federation(
    const RuntimeContext& ctx, v1::JoinFederationRequest request, OperationContext& call) {
  (void)call;
  RuntimeState& st = *ctx.state;
  FederationState& fed = *st.federation;
  const v1::Envelope* envelope = envelope_of(request);
  const std::int64_t now = ctx.clock->now_unix_ms();
  TenantResult tenant_check = require_envelope_tenant(envelope);
  // The tenant check's own code is forwarded, so the caller sees why the tenant was refused.
  if (!tenant_check.ok()) co_return join_failure(envelope, tenant_check.error->code());
  const std::string tenant = std::move(tenant_check.tenant);
  if (!join_token_accepted(st.config.federation_join_token, request.join_token())) {
    co_return join_failure(envelope, kJoinTokenInvalid);
  }
  // Trimmed first, so an id of only whitespace is refused like an empty one.
  const std::string runtime_id(trim_unicode(request.runtime_id()));
  if (runtime_id.empty()) co_return join_failure(envelope, kInvalidArgument);

  std::string federation_id;
  // Runs under the entry's lock. It replaces label, heartbeat, nodes and abilities, but keeps
  // federation_id and joined_at, so a re-joining runtime keeps its membership id.
  auto rejoin = [&](FederationMember* member) {
    if (member == nullptr) return JoinResult::absent;
    if (member->tenant_id != tenant) return JoinResult::other_tenant;
    member->runtime_label = request.runtime_label();
    member->tenant_id = tenant;
    member->last_heartbeat_unix_ms = now;
    member->nodes.assign(request.local_nodes().begin(), request.local_nodes().end());
    member->abilities.assign(request.local_abilities().begin(), request.local_abilities().end());
    federation_id = member->federation_id;
    return JoinResult::rejoined;
  };

  // First try without reserving a slot, so a re-join never uses up member capacity.
  JoinResult result = fed.members.with_entry(runtime_id, rejoin);
  if (result == JoinResult::absent) {
    const std::uint64_t max_members = st.config.federation_max_members;
    // The slot is reserved before the entry exists: on failure compare_exchange_weak reloads
    // count, and the loop gives up once count reaches the cap. With a cap of 3 and count 3 the
    // loop never runs.
    std::uint64_t count = fed.member_count.load();
    bool reserved = false;
    while (count < max_members) {
      if (fed.member_count.compare_exchange_weak(count, count + 1)) {
        reserved = true;
        break;
      }
    }
    if (!reserved) {
      // The same id may have been inserted by a concurrent join since the first look; only if it
      // is still absent is the join refused as full.
      result = fed.members.with_entry(runtime_id, rejoin);
      if (result == JoinResult::absent) result = JoinResult::full;
    } else {
      // Tells the insert callback whether `make` ran, that is, whether this call inserted the
      // entry or found one already there.
      bool created = false;
      auto make = [&] {
        created = true;
        FederationMember member;
        member.runtime_id = runtime_id;
        member.runtime_label = request.runtime_label();
        // A fresh membership id only for a new entry; re-joins keep the old one.
        member.federation_id = new_hyphenated_id("fed");
        member.tenant_id = tenant;
        member.nodes.assign(request.local_nodes().begin(), request.local_nodes().end());
        member.abilities.assign(request.local_abilities().begin(), request.local_abilities().end());
        member.joined_at_unix_ms = now;
        member.last_heartbeat_unix_ms = now;
        member.inventory_fingerprint = state_fingerprint(request.local_abilities());
        return member;
      };
      result = fed.members.with_entry_or_insert(runtime_id, make, [&](FederationMember& member) {
        if (created) {
          federation_id = member.federation_id;
          return JoinResult::created;
        }
        // A concurrent join of the same id got there first: this one is a re-join.
        fed.member_count.fetch_sub(1);
        return rejoin(&member);
      });
    }
  }
  switch (result) {
    case JoinResult::other_tenant:
      co_return join_failure(envelope, kInvalidArgument);
    case JoinResult::full:
      co_return join_failure(envelope, "QUOR_RESOURCE_EXHAUSTED");
    case JoinResult::created:
      // A new membership starts its spec version counter at 0, replacing any counter left under
      // the same runtime id.
      fed.member_spec_versions.insert_or_assign(runtime_id,
                                                std::make_shared<std::atomic<std::uint64_t>>(0));
      break;
    default:
      // Only re-joins reach here: the existing counter is kept, and one is made only if none
      // exists.
      fed.member_spec_versions.with_entry_or_insert(
          runtime_id, [] { return std::make_shared<std::atomic<std::uint64_t>>(0); },
          [](const auto&) {});
      break;
  }

  // Called after the entry holds the new node list and before the tenant's nodes are read for the
  // reply.
  refresh_member_nodes(fed, runtime_id);
  v1::JoinFederationResponse reply;
  for (auto& row : tenant_federated_nodes(fed, tenant)) {
    // The joiner's own nodes are left out; only its peers' nodes are sent back.
    if (row.owner_runtime_id() != runtime_id) *reply.add_peer_nodes() = std::move(row);
  }
  const nlohmann::json detail = {{"federation_id", federation_id},
                                 {"label", request.runtime_label()},
                                 {"local_nodes", request.local_nodes_size()},
                                 {"rejoined", result == JoinResult::rejoined}};
  // The audit is written before the reply is sent.
  co_await audit_append(ctx, new_hyphenated_id("req"), tenant, runtime_id, "federation.join",
                        "success", audit_detail(detail));

  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  reply.set_federation_id(federation_id);
  // Passed through uint32 before narrowing to the int32 reply field.
  reply.set_heartbeat_interval_ms(static_cast<std::int32_t>(
      static_cast<std::uint32_t>(st.config.federation_heartbeat_interval_ms)));
  co_return reply;
}

asio::awaitable<Outcome<v1::LeaveFederationResponse>> handle_leave_federation(
    const RuntimeContext& ctx, v1::LeaveFederationRequest request, OperationContext& call) {
  (void)call;
  FederationState& fed = *ctx.state->federation;
  const v1::Envelope* envelope = envelope_of(request);
  v1::LeaveFederationResponse reply;
  TenantResult tenant_check = require_envelope_tenant(envelope);
  // Any tenant failure is reported as unauthenticated, whatever code the check gave; join forwards
  // the check's code instead.
  if (!tenant_check.ok()) {
    *reply.mutable_header() = response_header_from_envelope(envelope, kCodeUnauthenticated);
    *reply.mutable_error() = error_new(kCodeUnauthenticated, "unauthenticated", false);
    co_return reply;
  }
  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  const std::string& tenant = tenant_check.tenant;
  const std::string runtime_id(trim_unicode(request.runtime_id()));
  // Only the membership the request names goes; anything else is answered OK unchanged.
  auto named = [&](const FederationMember& member) {
    // Both the named federation id and the caller's tenant must match, so a stale federation id or
    // another tenant's request leaves the current membership in place.
    return member.federation_id == request.federation_id() && member.tenant_id == tenant;
  };
  auto removed = remove_member(fed, runtime_id, named);
  // Nothing removed: still answered OK and not audited, so repeating a leave is harmless.
  if (!removed) co_return reply;
  const nlohmann::json detail = {{"federation_id", removed->member.federation_id},
                                 {"reason", request.reason()},
                                 {"removed_nodes", removed->removed_nodes}};
  // Audited under the removed member's tenant, taken from the entry itself.
  co_await audit_append(ctx, new_hyphenated_id("req"), removed->member.tenant_id, runtime_id,
                        "federation.leave", "success", audit_detail(detail));
  co_return reply;
}

}  // namespace quor::runtime::federation
