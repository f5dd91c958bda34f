#pragma once
// The node registry: every registered node with what the control plane keeps beside its
// descriptor.

#include <cstdint>
#include <string>

#include "quor/v1/control.pb.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime {

// Node state codes of the registry.
inline constexpr std::int32_t kNodeProbation = 2;
inline constexpr std::int32_t kNodeHealthy = 3;
inline constexpr std::int32_t kNodeSuspect = 4;
inline constexpr std::int32_t kNodeQuarantined = 5;
inline constexpr std::int32_t kNodeDrained = 6;
// State code that membership events carry for a node that left the registry.
inline constexpr std::int32_t kNodeRemoved = 7;

// Nodes in probation or healthy are offered work and count as online.
inline bool node_state_takes_work(std::int32_t state) {
  return state == kNodeProbation || state == kNodeHealthy;
}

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

// The tenant that owns a node's record.
inline const std::string& node_record_tenant(const NodeRecord& record) {
  return record.node.tenant_id();
}

namespace control_plane {

struct ControlPlaneState {
  sync::ShardedMap<std::string, NodeRecord> nodes;
};

}  // namespace control_plane
}  // namespace quor::runtime
