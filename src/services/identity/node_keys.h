#pragma once
// The node key registry: each node's ordered list of `v1::NodeKey` records (`node_keys`) and,
// beside it, the public key bytes of each version (`subject_keys`). Registration writes the
// first entries, rotation appends, revocation marks. Writers of one node's lists are serialised
// here, so overlapping rotations, revocations and registrations never lose each other's change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/control.pb.h"
#include "quor/v1/identity.pb.h"
#include "runtime/security/crypto.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

// `v1::NodeKey::state` values.
inline constexpr std::int32_t kKeyActive = 1;
inline constexpr std::int32_t kKeyRotated = 2;
inline constexpr std::int32_t kKeyRevoked = 3;

// Called by node registration. When the request carries a public key, the node's key list and
// key material become that one key: algorithm from the label "identity.key_algorithm" (or
// "Ed25519"), version `key_version` (or 1 when 0), active, created at `now_unix_ms`. Without a
// public key both lists stay as they are.
void register_node_key(RuntimeState& state, const v1::RegisterNodeRequest& request,
                       std::int64_t now_unix_ms);

// Checks `signature` over `message` with the verifier that `algorithm` names ("ed25519" or
// "ecdsa-p256", ASCII case ignored); any other name fails with the reason
// "unsupported_signature_algorithm:" and the name.
security::SignatureCheck verify_with_algorithm(std::string_view algorithm,
                                               std::string_view public_key,
                                               std::string_view message,
                                               std::string_view signature);

struct RotationResult {
  std::uint32_t new_key_version = 0;
  v1::NodeKey new_key;
  v1::NodeKey previous_key;
  std::unique_ptr<v1::Error> error;
  bool ok() const { return error == nullptr; }
};

// Replaces the node's active key of `old_key_version` by `new_public_key`, proven by
// `rotation_proof`, a signature by the old key over the new key's bytes. `node_id` non-empty.
RotationResult rotate_node_key(RuntimeState& state, const v1::RotateNodeKeyRequest& request,
                               std::int64_t now_unix_ms);

// Marks the node's first key of `key_version` revoked, whatever its state; its record after the
// change, or nothing when the node has no such key.
std::optional<v1::NodeKey> revoke_node_key(RuntimeState& state, const std::string& node_id,
                                           std::uint32_t key_version, std::int64_t now_unix_ms);

}  // namespace quor::runtime::identity
