#pragma once
// The one shared state of the runtime: configuration copy, identity, directories, every
// registry, the admission structures, the audit ring, the write-ahead log handle and the
// change-notification channels. Built once at start-up and shared by reference count.

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/federation.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "quor/v1/stream.pb.h"
#include "quor/v1/voice.pb.h"
#include "runtime/audit_ring.h"
#include "runtime/helpers.h"
#include "runtime/sync/async_rw_lock.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"
#include "runtime/sync/sharded_map.h"
#include "state/records.h"
#include "state/runtime_config.h"

namespace quor::runtime {

class WalWriterHandle;

// Insertion order of a registry's keys, so that the oldest can be evicted past a limit.
struct KeyOrder {
  explicit KeyOrder(std::size_t limit) : limit(limit) {}
  std::mutex mu;
  std::deque<std::string> keys;
  std::size_t limit;
};

// A broadcast sender with the count of sends that found no receiver.
template <typename T>
using BroadcastTx = std::shared_ptr<sync::Broadcast<T>>;

struct HubLink {};

using Texts = std::pair<std::string, std::string>;

struct RuntimeState {
  // Validates `config` again and builds every field. Throws std::invalid_argument carrying
  // `invalid RuntimeConfig: "<rule>"` when the configuration is invalid.
  explicit RuntimeState(RuntimeConfig config);
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  RuntimeConfig config;
  std::string runtime_id;
  std::filesystem::path payload_store_dir;
  bool payload_store_dir_is_default = true;
  std::filesystem::path ability_install_root;
  bool ability_install_root_is_default = true;
  sync::AsyncRwLock<std::string> leader_node_id;
  sync::AsyncRwLock<TrustRoot> trust_root;
  std::chrono::steady_clock::time_point started_at;

  sync::ShardedMap<std::string, std::int64_t> limits;
  sync::ShardedMap<std::string, NodeRecord> nodes;
  sync::ShardedMap<std::string, CapabilityInstall> installs;
  sync::ShardedMap<std::string, std::vector<std::string>> install_index;  // node id \x1f capability
  sync::ShardedMap<std::string, std::vector<std::string>> ability_install_index;
  sync::ShardedMap<std::string, CircuitState> circuits;
  sync::ShardedMap<std::string, RateWindow> rate_windows;
  sync::ShardedMap<std::string, CapabilityPackage> packages;
  sync::ShardedMap<std::string, Rollout> rollouts;
  sync::ShardedMap<std::string, Consent> consents;
  sync::ShardedMap<std::string, InvocationRecord> invocations;
  sync::ShardedMap<std::string, std::string> invocation_aliases;
  std::shared_ptr<sync::AsyncSemaphore> invoke_semaphore;
  sync::Notifier invocation_notify;
  sync::ShardedMap<std::string, std::string> idempotency_index;
  sync::ShardedMap<std::string, std::string> idempotency_fingerprints;
  sync::ShardedMap<std::string, IdempotencyInflight> idempotency_inflight;
  sync::ShardedMap<std::string, std::string> idempotency_inflight_keys;
  KeyOrder idempotency_order;
  std::size_t idempotency_order_limit;
  std::atomic<std::uint64_t> idempotency_fingerprint_rejections{0};
  std::array<std::atomic<std::uint64_t>, 7> idempotency_counters{};
  sync::ShardedMap<std::string, std::shared_ptr<SloCounterBlock>> slo_counters;
  KeyOrder slo_counter_order;
  sync::ShardedMap<std::string, NonceEntry> nonces;
  KeyOrder nonce_order;
  std::size_t nonce_limit;
  std::atomic<std::int64_t> nonce_last_prune_unix_ms{0};
  // Set when a failure left `nonce_order` half-updated; every later nonce check refuses.
  std::atomic<bool> nonce_order_poisoned{false};
  sync::ShardedMap<std::string, Mission> missions;
  sync::ShardedMap<std::string, Policy> policies;
  sync::ShardedMap<std::string, PolicyDecisionRecord> policy_decisions;
  sync::ShardedMap<std::string, PolicyOverride> policy_overrides;
  sync::ShardedMap<std::string, std::string> policy_override_index;
  sync::ShardedMap<std::string, PolicyEvaluation> policy_eval_cache;
  struct LatencySamples {
    std::mutex mu;
    std::deque<std::uint64_t> samples;
    std::size_t capacity = 0;
  } policy_latency_samples;
  std::atomic<std::uint64_t> policy_evaluations{0};
  std::array<std::atomic<std::uint64_t>, 2> policy_outcomes{};
  std::atomic<std::uint64_t> policy_generation{0};
  sync::ShardedMap<std::string, std::shared_ptr<PolicyStats>> policy_stats;
  KeyOrder policy_stats_order;
  sync::ShardedMap<TokenDigest, BearerToken, TokenDigestHash> tokens;
  sync::ShardedMap<std::string, Tenant> tenants;
  sync::ShardedMap<std::string, std::vector<v1::NodeKey>> node_keys;
  sync::ShardedMap<std::string, std::vector<SubjectKey>> subject_keys;
  sync::ShardedMap<std::string, SessionKey> session_keys;
  sync::ShardedMap<std::string, StreamSession> streams;
  sync::ShardedMap<std::string, PayloadRecord> payloads;
  sync::ShardedMap<std::string, std::shared_ptr<BridgeSession>> bridge_sessions;
  sync::ShardedMap<std::string, BridgeSessionIndexEntry> bridge_session_index;
  std::atomic<std::int64_t> bridge_last_sweep_unix_ms{0};
  sync::ShardedMap<std::string, VoiceCall> voice_calls;
  sync::ShardedMap<std::string, TransportSession> voice_transports;
  AuditRing<AuditEntry> audit_ring;
  std::unique_ptr<WalWriterHandle> wal_writer;
  sync::ShardedMap<std::string, FederationMember> federation_members;
  sync::ShardedMap<std::string, v1::FederatedNodeEntry> federated_nodes;
  sync::ShardedMap<std::string, FederatedInvocationRecord> federated_invocations;
  BroadcastTx<v1::FederatedInvocation> federated_dispatch_tx;
  std::atomic<std::size_t> federation_member_count{0};
  sync::AsyncRwLock<std::optional<HubLink>> hub_link;
  sync::ShardedMap<std::string, std::pair<std::int64_t, std::uint64_t>> federation_heartbeat_windows;
  sync::ShardedMap<std::string, std::shared_ptr<std::atomic<std::int64_t>>> federation_inventory_marks;
  sync::ShardedMap<std::string, std::pair<std::string, std::map<std::string, std::string>>>
      federation_dispatch_routes;
  sync::ShardedMap<std::string, std::vector<std::string>> federation_member_index;
  BroadcastTx<v1::WatchMembershipResponse> membership_tx;
  BroadcastTx<v1::WatchCapabilityEventsResponse> capability_events_tx;
  BroadcastTx<v1::WatchInvocationResponse> invocation_events_tx;
  BroadcastTx<v1::WatchMissionResponse> mission_tx;
  BroadcastTx<v1::WatchEventsResponse> event_tx;
  BroadcastTx<v1::WatchStreamEventsResponse> stream_events_tx;
  BroadcastTx<v1::StreamFrame> stream_frames_tx;
  BroadcastTx<v1::CallEvent> call_events_tx;
  BroadcastTx<v1::VoiceTransportEvent> transport_events_tx;
  BroadcastTx<v1::WatchStateChangesResponse> state_changes_tx;
  sync::ShardedMap<std::string, std::string> membership_event_tenants;
  KeyOrder membership_event_order;
  std::atomic<std::uint64_t> event_tx_dropped{0};
  std::atomic<std::uint64_t> membership_tx_dropped{0};
  std::atomic<std::uint64_t> state_changes_tx_dropped{0};
  std::atomic<std::uint64_t> mission_tx_dropped{0};
  std::atomic<std::uint64_t> audit_seq{0};
};

// What every service and background task receives: the version, the state and the clock.
struct RuntimeContext {
  std::string runtime_version;
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<const Clock> clock;
  // The pool for blocking work (files, archives); handlers co_spawn onto it and resume on their own.
  asio::any_io_executor blocking;
};

inline constexpr const char* kRuntimeVersion = "0.41.5";

}  // namespace quor::runtime
