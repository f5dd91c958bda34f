#pragma once
// Records held in the registries of RuntimeState. The core reads only a few fields of each;
// the service that owns a registry defines the rest of its record.

#include <cstdint>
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

struct CapabilityInstall {
  std::string install_id;
  std::string node_id;
};

struct CircuitState {
  std::string key;
  std::string node_id;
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
struct PolicyStats {};
struct SloCounterBlock {};
struct BearerToken {};
struct Tenant {};
struct SubjectKey {};
struct SessionKey {};
struct NonceEntry {};
struct StreamSession {};
struct PayloadRecord {};
struct BridgeSession {};
struct BridgeSessionIndexEntry {};
struct VoiceCall {};
struct TransportSession {};
struct FederationMember {};
struct FederatedInvocationRecord {};

}  // namespace quor::runtime
