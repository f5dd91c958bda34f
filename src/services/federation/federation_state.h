#pragma once
// The federation's records. On a hub: the member registry and its count, the federated node map
// built from the members' reports, each member's node list, spec versions and heartbeat rate
// windows, the federated invocation records with their in-flight sets, and the dispatch channel
// every open invocation watch reads. On a member, the federated node map holds the hub's list.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quor/v1/federation.pb.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime::hub_link {
struct HubConnectionSlot;
}  // namespace quor::runtime::hub_link

namespace quor::runtime::federation {

// Invocation states as federated records use them.
inline constexpr std::uint32_t kFederatedDispatched = 1;
inline constexpr std::uint32_t kFederatedCompleted = 5;
inline constexpr std::uint32_t kFederatedFailed = 6;
inline constexpr std::uint32_t kFederatedTimedOut = 7;
inline constexpr std::uint32_t kFederatedCancelled = 8;

// Completed, failed, timed out or cancelled: the record will not change again.
inline bool is_terminal_federated_state(std::int64_t state) {
  return state >= kFederatedCompleted && state <= kFederatedCancelled;
}

inline constexpr std::size_t kDispatchChannelCapacity = 4096;

struct FederationMember {
  std::string runtime_id;
  std::string runtime_label;
  std::string federation_id;
  std::string tenant_id;
  std::vector<v1::NodeDescriptor> nodes;
  std::vector<v1::FederatedAbilitySummary> abilities;
  std::int64_t joined_at_unix_ms = 0;
  std::int64_t last_heartbeat_unix_ms = 0;
  std::uint64_t inventory_fingerprint = 0;
};

struct HeartbeatWindow {
  std::int64_t window_start_unix_ms = 0;
  std::int32_t count = 0;
};

struct FederatedInvocationRecord {
  std::string federated_invocation_id;
  std::string source_runtime_id;
  std::string source_invocation_id;
  // The member that owned the target node at dispatch; empty when none did.
  std::string owner_runtime_id;
  // That member's federation id at dispatch: a report is taken only from the same membership.
  std::string owner_federation_id;
  std::string target_node_id;
  std::string ability_name;
  std::string function_name;
  std::string tenant_id;
  std::string principal_id;
  std::string result_bytes;
  std::string result_content_type;
  std::string executed_on_node_id;
  v1::FederatedInvocation invocation;
  std::optional<v1::Error> execution_error;
  // Shared by every copy of the record: waiters hold it across their wait.
  std::shared_ptr<sync::Notifier> completion;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t started_at_unix_ms = 0;
  std::int64_t completed_at_unix_ms = 0;
  std::uint32_t state = kFederatedDispatched;
};

using InFlightSet = std::unordered_set<std::string>;

struct FederationState {
  // Node id -> the row of the member (or, on a member runtime, the hub) that reported it.
  sync::ShardedMap<std::string, v1::FederatedNodeEntry> federated_nodes;

  // Runtime id -> member.
  sync::ShardedMap<std::string, FederationMember> members;
  // Registry entries plus joins holding a reserved place; changed only atomically.
  std::atomic<std::uint64_t> member_count{0};
  // Runtime id -> the node ids its last refresh wrote into `federated_nodes`, in its order.
  sync::ShardedMap<std::string, std::vector<std::string>> member_node_lists;
  // Runtime id -> how often the member's ability inventory changed since it joined.
  sync::ShardedMap<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> member_spec_versions;
  // Runtime id -> the member's current heartbeat rate window; outlives membership.
  sync::ShardedMap<std::string, HeartbeatWindow> heartbeat_windows;

  // Federated invocation id -> record.
  sync::ShardedMap<std::string, FederatedInvocationRecord> invocations;
  // Member runtime id -> ids dispatched to it and neither reported nor given up.
  sync::ShardedMap<std::string, InFlightSet> in_flight;

  // Runtime id -> serial of the member's newest invocation watch: only that watch forwards.
  sync::ShardedMap<std::string, std::uint64_t> newest_watch;
  std::atomic<std::uint64_t> watch_serials{0};

  // Every dispatched invocation, offered to every open watch.
  sync::Broadcast<v1::FederatedInvocation> dispatch{kDispatchChannelCapacity};

  // This runtime's link to its hub, when it is a member (hub_connection_slot.h).
  std::shared_ptr<hub_link::HubConnectionSlot> hub_connection;
};

// A copy of the federated registry's entry for `node_id`.
inline std::optional<v1::FederatedNodeEntry> lookup_node_record(const FederationState& state,
                                                                const std::string& node_id) {
  return state.federated_nodes.get(node_id);
}

}  // namespace quor::runtime::federation
