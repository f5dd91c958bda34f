/*
 * Serves the node-key calls: listing, rotating, revoking, and checking a signature against a
 * node's key. Each handler starts with open_call under its gate: tenant for list and verify, admin
 * for revoke, none for rotate. List, revoke and verify then refuse a node registered under another
 * tenant before touching the identity maps. Reads take the per-node vectors from node_keys and
 * subject_keys; rotate_node_key and revoke_node_key change the state. Refusals go into the reply's
 * error or reason field; only rotation's missing node_id becomes an INVALID_ARGUMENT status.
 */
#include "services/identity/key_handlers.h"

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "services/identity/node_keys.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

namespace {

constexpr const char* kNotTheNodesTenant = "caller tenant does not own the target node";

// A node registered under another tenant is out of the caller's reach; an unregistered one is
// not (its key lists outlive its registration).
bool owned_elsewhere(const RuntimeState& state, const std::string& node_id,
                     std::string_view caller_tenant) {
  // other_tenant() is true only for a node registered to a different tenant, so a missing node
  // passes as well as one of the caller's own.
  return with_owned_entry_read(state.control_plane->nodes, node_id, caller_tenant,
                               node_record_tenant)
      .other_tenant();
}

// The active key with the highest version; the later one among equal versions.
const v1::NodeKey* pick_newest_active_key(const std::vector<v1::NodeKey>& keys) {
  // Returns null when no key is active. Example: active versions 2, 3, 3 pick the second 3,
  // because ties keep the later entry.
  const v1::NodeKey* chosen = nullptr;
  for (const v1::NodeKey& key : keys) {
    if (key.state() != kKeyActive) continue;
    if (chosen == nullptr || key.key_version() >= chosen->key_version()) chosen = &key;
  }
  return chosen;
}

const v1::NodeKey* pick_key(const std::vector<v1::NodeKey>& keys, std::uint32_t version) {
  // Version 0 means newest active. Any other version takes the first key with that version that is
  // not revoked, whatever its other state.
  if (version == 0) return pick_newest_active_key(keys);
  const auto it = std::find_if(keys.begin(), keys.end(), [version](const v1::NodeKey& key) {
    return key.key_version() == version && key.state() != kKeyRevoked;
  });
  return it == keys.end() ? nullptr : &*it;
}

}  // namespace

asio::awaitable<Outcome<v1::ListNodeKeysResponse>> handle_list_node_keys(
    const RuntimeContext& ctx, v1::ListNodeKeysRequest request, OperationContext& call) {
  v1::ListNodeKeysResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const RuntimeState& state = *ctx.state;
  if (owned_elsewhere(state, request.node_id(), opening.tenant)) {
    *reply.mutable_error() = error_tenant_scope(kNotTheNodesTenant);
    co_return reply;
  }
  // An empty filter lists every key; otherwise only keys whose state is in it, in stored order.
  const auto& filter = request.filter_states();
  for (v1::NodeKey& key :
       state.identity->node_keys.get(request.node_id()).value_or(std::vector<v1::NodeKey>{})) {
    if (!filter.empty() && std::find(filter.begin(), filter.end(), key.state()) == filter.end()) {
      continue;
    }
    *reply.add_keys() = std::move(key);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::RotateNodeKeyResponse>> handle_rotate_node_key(
    const RuntimeContext& ctx, v1::RotateNodeKeyRequest request, OperationContext& call) {
  v1::RotateNodeKeyResponse reply;
  open_call(ctx, request, call, reply, Gate::none);
  if (request.node_id().empty()) {
    co_return Status(StatusCode::INVALID_ARGUMENT, "node_id is required");
  }
  RotationResult result = rotate_node_key(*ctx.state, request, ctx.clock->now_unix_ms());
  // On failure only the error is set; none of the key fields are filled.
  if (!result.ok()) {
    *reply.mutable_error() = std::move(*result.error);
    co_return reply;
  }
  reply.set_new_key_version(result.new_key_version);
  *reply.mutable_new_key() = std::move(result.new_key);
  *reply.mutable_old_key() = std::move(result.previous_key);
  co_return reply;
}

asio::awaitable<Outcome<v1::RevokeNodeKeyResponse>> handle_revoke_node_key(
    const RuntimeContext& ctx, v1::RevokeNodeKeyRequest request, OperationContext& call) {
  v1::RevokeNodeKeyResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  if (!opening.ok()) co_return reply;
  RuntimeState& state = *ctx.state;
  if (owned_elsewhere(state, request.node_id(), opening.tenant)) {
    *reply.mutable_error() = error_tenant_scope(kNotTheNodesTenant);
    co_return reply;
  }
  // When revoke_node_key returns nothing, the reply carries neither key nor error.
  if (std::optional<v1::NodeKey> revoked = revoke_node_key(
          state, request.node_id(), request.key_version(), ctx.clock->now_unix_ms())) {
    *reply.mutable_key() = std::move(*revoked);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::VerifySignatureResponse>> handle_verify_signature(
    const RuntimeContext& ctx, v1::VerifySignatureRequest request, OperationContext& call) {
  v1::VerifySignatureResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::string& node_id = request.signer_node_id();
  // Missing inputs are reported as reasons with valid left false, checked in this order: node id,
  // tenant scope, signature, payload.
  if (node_id.empty()) {
    reply.set_reason("signer_node_id_missing");
    co_return reply;
  }
  const RuntimeState& state = *ctx.state;
  if (owned_elsewhere(state, node_id, opening.tenant)) {
    *reply.mutable_error() = error_tenant_scope("caller tenant does not own the signer node");
    co_return reply;
  }
  if (request.signature().empty()) {
    reply.set_reason("signature_missing");
    co_return reply;
  }
  if (request.payload().empty()) {
    reply.set_reason("payload_missing");
    co_return reply;
  }
  const std::optional<std::vector<v1::NodeKey>> keys = state.identity->node_keys.get(node_id);
  // An absent material list becomes empty and is reported later as missing material, after the
  // node and key checks.
  const std::vector<SubjectKey> material =
      state.identity->subject_keys.get(node_id).value_or(std::vector<SubjectKey>{});
  if (!keys) {
    reply.set_reason("signer_node_not_found");
    co_return reply;
  }
  // key_version 0 asks for the newest active key.
  const v1::NodeKey* key = pick_key(*keys, request.key_version());
  if (key == nullptr) {
    reply.set_reason("key_not_found_or_revoked");
    co_return reply;
  }
  *reply.mutable_key() = *key;
  // Material is matched by version only; its own algorithm then picks the verifier.
  const auto entry = std::find_if(material.begin(), material.end(), [key](const SubjectKey& m) {
    return m.key_version == key->key_version();
  });
  if (entry == material.end()) {
    reply.set_reason("public_key_material_not_found");
    co_return reply;
  }
  security::SignatureCheck check = verify_with_algorithm(entry->algorithm, entry->public_key,
                                                         request.payload(), request.signature());
  // Both valid and reason come from the verifier, so an invalid signature carries the verifier's
  // reason.
  reply.set_valid(check.valid());
  reply.set_reason(std::move(check.reason));
  co_return reply;
}

}  // namespace quor::runtime::identity
