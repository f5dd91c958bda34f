#pragma once
// Records held in the registries of RuntimeState. The core reads only a few fields of each;
// the service that owns a registry defines the rest of its record.

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quor/v1/control.pb.h"
#include "quor/v1/federation.pb.h"
#include "quor/v1/identity.pb.h"

namespace quor::runtime {

// Node state codes of the registry.
inline constexpr std::int32_t kNodeProbation = 2;
inline constexpr std::int32_t kNodeHealthy = 3;
inline constexpr std::int32_t kNodeSuspect = 4;
inline constexpr std::int32_t kNodeQuarantined = 5;
inline constexpr std::int32_t kNodeDrained = 6;
// State code that membership events carry for a node that left the registry.
inline constexpr std::int32_t kNodeRemoved = 7;

// One registered node; queries answer with copies of `node`.
struct NodeRecord {
  v1::NodeDescriptor node;
  // Empty: heartbeats are not compared with a client certificate.
  std::string cert_fingerprint{};
  std::uint64_t trust_score = 10;
  // Heartbeats accepted since registration or the last recovery from suspect.
  std::uint64_t healthy_streak = 0;
  std::uint64_t invocation_successes = 0;
  std::uint64_t invocation_failures = 0;
};

struct AuditEntry {
  std::string entry_id;
  std::string request_id;
  std::string tenant_id;
  std::string node_id;
  std::string action;
  std::string outcome;
  std::string detail_json;
  std::int64_t timestamp_unix_ms = 0;
};

// Install state codes; only activated installs take calls.
inline constexpr std::uint32_t kInstallActivated = 6;

struct CapabilityInstall {
  std::string install_id;
  std::string node_id;
  std::string tenant_id{};
  std::string ability_name{};
  std::string version{};
  std::vector<std::string> tags{};
  std::vector<std::string> second_list{};
  std::int64_t installed_at_unix_ms = 0;
  std::int64_t activated_at_unix_ms = 0;
  std::uint32_t state = 5;
};

struct CircuitState {
  std::string key;
  std::string node_id;
  std::int64_t last_failure_unix_ms = 0;
  std::int64_t state_changed_at_unix_ms = 0;
  // 1 closed, 2 open, 3 half-open.
  std::uint32_t state = 1;
  std::uint32_t failure_count = 0;
  std::uint32_t success_count = 0;
};

// Invocation state codes; 5 to 8 are terminal.
inline constexpr std::int32_t kInvocationRunning = 4;
inline constexpr std::int32_t kInvocationCompleted = 5;
inline constexpr std::int32_t kInvocationFailed = 6;
inline constexpr std::int32_t kInvocationTimedOut = 7;
inline constexpr std::int32_t kInvocationCancelled = 8;

struct InvocationRecord {
  std::string invocation_id;
  std::int32_t state = 0;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t completed_at_unix_ms = 0;
  std::string idempotency_slot_key;
  std::string request_id{};
  std::string function_name{};
  // The node the invocation was placed on.
  std::string node_id{};
  std::string tenant_id{};
  std::optional<v1::Error> error{};
  // 0 until the terminal state.
  std::int64_t elapsed_ms = 0;
};

struct IdempotencyInflight {
  std::string invocation_id;
};

// Mission state codes; 5 to 8 are terminal.
struct Mission {
  std::string mission_id;
  std::int32_t state = 0;
  std::int64_t completed_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::string tenant_id{};
};

struct TrustRoot {
  std::string public_key;
  std::string algorithm = "Ed25519";
  std::int64_t updated_at_unix_ms = 0;
  std::uint32_t version = 1;
};

struct MembershipChange {
  std::string node_id;
  std::string reason;
  std::string tenant_id;
  std::string event_type;
  std::int64_t timestamp_unix_ms = 0;
  std::int32_t state = 0;
  std::int32_t trust_level = 0;
};

struct PendingAuditRecord {
  std::string request_id;
  std::string node_id;
  std::string tenant_id;
  std::string detail_json;
  std::string action;
  std::string outcome;
};

// Records of the later services; each service gives its record its fields.
struct RateWindow {};
struct CapabilityPackage {};
struct Rollout {};
struct Consent {};
struct Policy {};
struct PolicyDecisionRecord {};
struct PolicyOverride {};
struct PolicyEvaluation {};

// A tenant's policy figures: evaluations and cache outcomes, and a ring of the latest evaluation
// latencies in microseconds (its lock guards the ring only).
struct PolicyStats {
  std::atomic<std::uint64_t> evaluations{0};
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  mutable std::mutex latencies_mu;
  std::deque<std::uint64_t> latencies_us;
};

// A tenant's seven idempotency lookup counters, in the order GetSLOStatus lists them.
struct SloCounterBlock {
  std::array<std::atomic<std::uint64_t>, 7> counters{};
};

// The token registry is keyed by the SHA-256 of a token's text, never the text itself, and
// keys compare in constant time.
struct TokenDigest {
  std::array<unsigned char, 32> bytes{};
  friend bool operator==(const TokenDigest& a, const TokenDigest& b) noexcept {
    return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
  }
};

// Digests are uniform and only the runtime inserts keys, so their first bytes hash well enough.
struct TokenDigestHash {
  std::size_t operator()(const TokenDigest& digest) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, digest.bytes.data(), sizeof(h));
    return h;
  }
};

// One issued bearer token.
struct BearerToken {
  std::string principal_id;
  std::string principal_type;
  std::string tenant_id;
  // The principal when `principal_type` is exactly "node", else empty.
  std::string node_id;
  std::vector<std::string> scopes;
  std::int64_t expires_at_unix_ms = 0;
  std::int32_t trust_level = 3;
  bool revoked = false;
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

// The signing text a nonce was first used with, and when.
struct NonceEntry {
  std::string signing_hash;
  std::int64_t seen_at_unix_ms = 0;
};
struct StreamSession {
  std::string tenant_id{};
  std::string node_id{};
  // "open" while the stream carries frames.
  std::string state{};
};
struct PayloadRecord {};
struct BridgeSession {};
struct BridgeSessionIndexEntry {};
struct VoiceCall {};
struct TransportSession {};
struct FederationMember {};
struct FederatedInvocationRecord {};

}  // namespace quor::runtime
