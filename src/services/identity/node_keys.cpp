/*
 * Keeps each node's key records and key bytes in two parallel registry lists keyed by node id, and
 * every writer of them holds the node's striped lock. Registration replaces both lists with one
 * active key. Rotation checks a signature by the old key over the new key's bytes, then marks the
 * old record rotated and appends the new one. Revocation marks one record in place. Rotation works
 * on local copies of both lists and writes them back only after every check passes, so a refused
 * rotation leaves the stored lists untouched.
 */
#include "services/identity/node_keys.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/common/request.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

namespace {

// One of a fixed set of locks, picked by node id: a writer holds it from reading a node's lists
// to writing them back. The sections are short and never wait on anything.
std::mutex& node_write_lock(std::string_view node_id) {
  // Node ids that hash to the same index share a stripe, so unrelated nodes may briefly wait on
  // each other, but two writers of one node always meet on the same mutex.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string_view>{}(node_id) % stripes.size()];
}

v1::NodeKey make_key(std::string_view public_key, const std::string& algorithm,
                     std::uint32_t version, std::int64_t now_unix_ms) {
  v1::NodeKey key;
  // The key id is the SHA-256 hex of the public key bytes, so the same bytes always give the same
  // id.
  key.set_key_id(security::sha256_hex(public_key));
  key.set_algorithm(algorithm);
  key.set_key_version(version);
  key.set_state(kKeyActive);
  key.set_created_at_unix_ms(now_unix_ms);
  return key;
}

std::unique_ptr<v1::Error> failure(std::string_view code, std::string message) {
  return std::make_unique<v1::Error>(error_new(code, std::move(message), false));
}

}  // namespace

void register_node_key(RuntimeState& state, const v1::RegisterNodeRequest& request,
                       std::int64_t now_unix_ms) {
  const std::string& public_key = request.public_key();
  if (public_key.empty()) return;
  const auto label = request.labels().find("identity.key_algorithm");
  // The label's value is stored as given, for example "ED25519"; letter case only stops mattering
  // later, when verify_with_algorithm lowers it.
  const std::string algorithm = label != request.labels().end() ? label->second : "Ed25519";
  const std::uint32_t version = request.key_version() == 0 ? 1 : request.key_version();

  std::vector<v1::NodeKey> keys{make_key(public_key, algorithm, version, now_unix_ms)};
  std::vector<SubjectKey> material{SubjectKey{algorithm, public_key, version}};
  std::lock_guard lock(node_write_lock(request.node_id()));
  state.identity->node_keys.insert_or_assign(request.node_id(), std::move(keys));
  state.identity->subject_keys.insert_or_assign(request.node_id(), std::move(material));
}

security::SignatureCheck verify_with_algorithm(std::string_view algorithm,
                                               std::string_view public_key,
                                               std::string_view message,
                                               std::string_view signature) {
  const std::string lowered = ascii_lower(algorithm);
  if (lowered == "ed25519") {
    return security::verify_ed25519_signature(public_key, message, signature);
  }
  if (lowered == "ecdsa-p256") {
    return security::verify_p256_signature(public_key, message, signature);
  }
  return security::SignatureCheck{"unsupported_signature_algorithm:" + std::string(algorithm)};
}

RotationResult rotate_node_key(RuntimeState& state, const v1::RotateNodeKeyRequest& request,
                               std::int64_t now_unix_ms) {
  RotationResult result;
  if (request.new_public_key().empty()) {
    result.error = failure("QUOR_INVALID_PUBLIC_KEY", "new_public_key is required");
    return result;
  }
  const std::string& node_id = request.node_id();
  // The lock is taken before the lists are read, so reading, checking and writing back form one
  // step against the other writers of this node.
  std::lock_guard lock(node_write_lock(node_id));
  std::vector<v1::NodeKey> keys = state.identity->node_keys.get(node_id).value_or(std::vector<v1::NodeKey>{});
  std::vector<SubjectKey> material =
      state.identity->subject_keys.get(node_id).value_or(std::vector<SubjectKey>{});

  const std::uint32_t old_version = request.old_key_version();
  const auto old_key = std::find_if(keys.begin(), keys.end(), [old_version](const v1::NodeKey& k) {
    return k.key_version() == old_version && k.state() == kKeyActive;
  });
  // Only an active record of that version qualifies, so a rotated or revoked key cannot be rotated
  // again. This check comes before the proof check, so a wrong version reports not found even when
  // no proof was sent.
  if (old_key == keys.end()) {
    result.error = failure("QUOR_NODE_KEY_NOT_FOUND", "old active key not found");
    return result;
  }
  const std::string algorithm =
      request.algorithm().empty() ? old_key->algorithm() : request.algorithm();
  if (request.rotation_proof().empty()) {
    result.error =
        failure("QUOR_ROTATION_PROOF_REQUIRED", "rotation_proof is required for key rotation");
    return result;
  }
  const auto old_material =
      std::find_if(material.begin(), material.end(),
                   [old_version](const SubjectKey& m) { return m.key_version == old_version; });
  if (old_material == material.end()) {
    result.error = failure("QUOR_NODE_KEY_MATERIAL_NOT_FOUND", "old key material not found");
    return result;
  }
  // The signed message is the new public key's bytes exactly as sent, and the verifying key is the
  // stored bytes of the old version.
  security::SignatureCheck proof =
      verify_with_algorithm(old_key->algorithm(), old_material->public_key,
                            request.new_public_key(), request.rotation_proof());
  if (!proof.valid()) {
    result.error = std::make_unique<v1::Error>(
        error_new("QUOR_ROTATION_PROOF_INVALID", std::move(proof.reason), false));
    return result;
  }

  old_key->set_state(kKeyRotated);
  old_key->set_retired_at_unix_ms(now_unix_ms);
  result.previous_key = *old_key;
  std::uint32_t highest = 0;
  for (const v1::NodeKey& key : keys) highest = std::max(highest, key.key_version());
  // The new version is one above the highest version in any state. For example, records 1 rotated,
  // 2 revoked and 3 active, rotating 3, give 4. At the uint32 maximum the version stays at the
  // maximum instead of wrapping to 0.
  const std::uint32_t new_version =
      highest == std::numeric_limits<std::uint32_t>::max() ? highest : highest + 1;
  result.new_key = make_key(request.new_public_key(), algorithm, new_version, now_unix_ms);
  result.new_key_version = new_version;
  keys.push_back(result.new_key);
  // Drops any key bytes already filed under the new version, so that version maps to one material
  // entry after the push.
  std::erase_if(material,
                [new_version](const SubjectKey& m) { return m.key_version == new_version; });
  material.push_back(SubjectKey{algorithm, request.new_public_key(), new_version});
  state.identity->node_keys.insert_or_assign(node_id, std::move(keys));
  state.identity->subject_keys.insert_or_assign(node_id, std::move(material));
  return result;
}

std::optional<v1::NodeKey> revoke_node_key(RuntimeState& state, const std::string& node_id,
                                           std::uint32_t key_version, std::int64_t now_unix_ms) {
  std::lock_guard lock(node_write_lock(node_id));
  return state.identity->node_keys.with_entry(
      node_id, [&](std::vector<v1::NodeKey>* keys) -> std::optional<v1::NodeKey> {
        // A node with no list gives nothing. The scan changes only the first record of a matching
        // version, and the key material list stays as it is.
        if (keys == nullptr) return std::nullopt;
        for (v1::NodeKey& key : *keys) {
          if (key.key_version() != key_version) continue;
          key.set_state(kKeyRevoked);
          key.set_retired_at_unix_ms(now_unix_ms);
          return key;
        }
        return std::nullopt;
      });
}

}  // namespace quor::runtime::identity
