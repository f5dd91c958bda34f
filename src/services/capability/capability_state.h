#pragma once
// The capability service's records: published packages, installs on nodes with their index by
// node and capability, rollouts, consents, and the channel that announces install changes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sync/sharded_map.h"

namespace quor::v1 {
class CapabilityDescriptor;
}  // namespace quor::v1

namespace quor::runtime {

namespace sync {
class AsyncSemaphore;
template <typename T>
class Broadcast;
}  // namespace sync

// Install states; only activated installs take calls. Revoked is final for transitions.
inline constexpr std::uint32_t kInstallInstalled = 5;
inline constexpr std::uint32_t kInstallActivated = 6;
inline constexpr std::uint32_t kInstallDeactivated = 7;
inline constexpr std::uint32_t kInstallRolledBack = 8;
inline constexpr std::uint32_t kInstallRevoked = 9;

// One package version laid out on one node for one tenant.
struct CapabilityInstall {
  std::string tenant_id{};
  std::string install_id{};
  std::string node_id{};
  std::string package_id{};
  std::string package_digest{};
  std::string package_fingerprint{};
  std::string ability_id{};
  std::string ability_name{};
  std::string version{};
  std::vector<std::string> tags{};
  // The functions the installed ability offers (created empty).
  std::vector<std::string> function_names{};
  std::string ability_root{};
  std::string ability_source_root{};
  std::string ability_package_root{};
  std::int64_t installed_at_unix_ms = 0;
  // 0 until the first activation, then the time of the latest one.
  std::int64_t activated_at_unix_ms = 0;
  // 1 plus the number of accepted transitions.
  std::uint64_t revision = 1;
  std::uint32_t state = kInstallInstalled;
};

namespace capability {

// Registry keys are tuples, never client texts joined by a separator they may contain.
// (node id, capability name)
using NodeAbilityKey = std::pair<std::string, std::string>;
// (package id, version)
using PackageKey = std::pair<std::string, std::string>;

// The proof that binds a package to its payload.
struct PackageProof {
  std::string payload_uri;
  std::string payload_digest;
  std::int64_t payload_size_bytes = 0;
  std::string signature_fingerprint;
  std::string package_fingerprint;

  bool operator==(const PackageProof&) const = default;
};

// One published version of a package. Only `channel` and `deprecated` change after publication;
// the descriptor is shared, never rewritten.
struct CapabilityPackage {
  std::string tenant_id;
  std::shared_ptr<const v1::CapabilityDescriptor> descriptor;
  std::string payload_uri;
  // "sha256:" and 64 hex digits, as published.
  std::string digest;
  PackageProof proof;
  std::string channel = "canary";
  std::map<std::string, std::string> metadata;
  bool deprecated = false;
};

// The tenant that owns a package version.
inline const std::string& package_tenant(const CapabilityPackage& p) { return p.tenant_id; }

// A rollout keeps a state text and the stage it started at; the runtime does not drive it.
struct Rollout {
  std::string rollout_id;
  std::string tenant_id;
  // "planned", "running", "paused" or "aborted".
  std::string state;
  std::string current_stage;
};

// A consent belongs to its node: the node's tenant may see and revoke it.
struct Consent {
  std::string consent_id;
  std::string node_id{};
  std::string ability_name;
  std::string scope;
  std::string granted_by;
  std::int64_t granted_at_unix_ms = 0;
  std::int64_t expires_at_unix_ms = 0;
  bool active = true;
};

// One change of an install, as announced to watchers.
struct CapabilityEvent {
  std::string event_id;
  std::string event_type;
  std::string node_id{};
  std::string ability_name;
  std::string version;
  std::string detail;
  std::string install_id{};
  std::int64_t timestamp_unix_ms = 0;
  std::uint32_t state = 0;
  std::uint32_t previous_state = 0;
};

// How far a watcher may fall behind before it misses events.
inline constexpr std::size_t kCapabilityEventCapacity = 4096;

struct CapabilityState {
  CapabilityState();
  ~CapabilityState();

  sync::ShardedMap<PackageKey, CapabilityPackage> packages;
  sync::ShardedMap<std::string, CapabilityInstall> installs;
  // Install ids under (node, capability name), in registration order.
  sync::ShardedMap<NodeAbilityKey, std::vector<std::string>> install_index;
  sync::ShardedMap<std::string, Rollout> rollouts;
  sync::ShardedMap<std::string, Consent> consents;
  std::shared_ptr<sync::Broadcast<CapabilityEvent>> events;
  // One turn at a time per ability root for the installs laying it out (ability_root_lock.h).
  sync::ShardedMap<std::string, std::shared_ptr<sync::AsyncSemaphore>> root_locks;
};

// Removes every install on `node_id` and its index entries; returns how many installs.
std::size_t purge_node_installs(CapabilityState& state, const std::string& node_id);

}  // namespace capability
}  // namespace quor::runtime
