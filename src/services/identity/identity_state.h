#pragma once
// The identity service's records: tenants, bearer tokens (kept by digest only), node keys and
// their key material, negotiated session keys, the trust root and the envelope nonce cache.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quor/v1/identity.pb.h"
#include "runtime/security/nonce_cache.h"
#include "runtime/sync/async_rw_lock.h"
#include "runtime/sync/sharded_map.h"
#include "state/runtime_config.h"

namespace quor::runtime {

struct TrustRoot {
  std::string public_key;
  std::string algorithm = "Ed25519";
  std::int64_t updated_at_unix_ms = 0;
  std::uint32_t version = 1;
};

struct Tenant {
  std::string tenant_id;
  std::string display_name;
  std::map<std::string, std::string> quota;
  std::map<std::string, std::string> policy_overrides;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
};

// The public key bytes of one version of a node's key (the node's key material), stored beside
// the node's `v1::NodeKey` list.
struct SubjectKey {
  std::string algorithm;
  std::string public_key;
  std::uint32_t key_version = 0;
};

// A negotiated session key; `key_material` never leaves the runtime.
struct SessionKey {
  std::string session_key_id;
  std::string initiator_node_id;
  std::string peer_node_id;
  std::string initiator_ephemeral_public;
  std::string runtime_ephemeral_public;
  std::string key_material;
  std::string kex_algorithm;
  std::int64_t expires_at_unix_ms = 0;
};

namespace identity {

struct IdentityState {
  IdentityState(const RuntimeConfig& config, std::int64_t now_unix_ms)
      : trust_root(TrustRoot{"", "Ed25519", now_unix_ms, 1}), nonces(config) {}

  sync::AsyncRwLock<TrustRoot> trust_root;
  sync::ShardedMap<std::string, Tenant> tenants;
  sync::ShardedMap<std::string, std::vector<v1::NodeKey>> node_keys;
  sync::ShardedMap<std::string, std::vector<SubjectKey>> subject_keys;
  sync::ShardedMap<std::string, SessionKey> session_keys;
  security::NonceCache nonces;
};

}  // namespace identity
}  // namespace quor::runtime
