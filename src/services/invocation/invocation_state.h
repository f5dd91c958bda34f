#pragma once
// The invocation service's records: invocations, their idempotency registries and counters,
// the circuit breakers and the admission semaphore.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quor/v1/common.pb.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/sharded_map.h"
#include "runtime/sync/shutdown_token.h"
#include "state/runtime_config.h"
#include "state/shared_records.h"

namespace quor::runtime {

struct CircuitState {
  std::string key;
  std::string node_id;
  std::int64_t last_failure_unix_ms = 0;
  std::int64_t state_changed_at_unix_ms = 0;
  // 1 closed, 2 open, 3 half-open.
  std::uint32_t state = 1;
  std::uint32_t failure_count = 0;
  std::uint32_t success_count = 0;
  // Calls that may still pass while half-open (0 or 1).
  std::int32_t half_open_permits = 0;
};

// One fixed rate window of a (tenant, principal) pair.
struct RateWindow {
  std::int64_t window_start_unix_ms = 0;
  std::int32_t count = 0;
};

// Invocation state codes; 5 to 8 are terminal.
inline constexpr std::int32_t kInvocationAccepted = 1;
inline constexpr std::int32_t kInvocationAdmitted = 3;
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
  // The placement reason, or what ran the invocation.
  std::string reason{};
  std::string result{};
  std::string result_content_type{};
};

inline bool is_terminal_invocation_state(std::int32_t state) { return state >= 5 && state <= 8; }

struct IdempotencyInflight {
  std::string invocation_id;
};

// The request fingerprint bound to an idempotency scope, and the invocation that bound it.
struct IdempotencyFingerprint {
  std::string invocation_id;
  std::string fingerprint;
};

// A registered local execution; the serial tells registrations under one id apart.
struct RunningSlot {
  std::uint64_t serial = 0;
  sync::ShutdownToken token;
};

// One change of an invocation, as watchers receive it.
struct InvocationEvent {
  std::string event_id;
  std::string invocation_id;
  // "running", "completed", "failed", "state_changed" (or "snapshot", made per watcher).
  std::string event_type;
  std::int32_t state = 0;
  std::string node_id;
  std::string reason;
  std::string result;
  std::string result_content_type = "application/json";
  std::int64_t elapsed_ms = 0;
  std::optional<v1::Error> error;
  std::int64_t timestamp_unix_ms = 0;
};

// A tenant's seven idempotency lookup counters, in the order GetSLOStatus lists them.
struct SloCounterBlock {
  std::array<std::atomic<std::uint64_t>, 7> counters{};
};

namespace sync {
template <typename T>
class Broadcast;
class Notifier;
}  // namespace sync

namespace invocation {

// The request index key: (tenant, request id). Request ids are the clients' own texts, so each
// tenant has its own index and one tenant's ids never resolve to another's invocations.
using RequestIndexKey = std::pair<std::string, std::string>;

struct InvocationState {
  explicit InvocationState(const RuntimeConfig& config);

  sync::ShardedMap<std::string, CircuitState> circuits;
  // Keyed by (tenant, principal); the invocation sweeper drops a window once its period has
  // passed without a call.
  sync::ShardedMap<std::pair<std::string, std::string>, RateWindow> rate_windows;
  sync::ShardedMap<std::string, InvocationRecord> invocations;
  sync::ShardedMap<RequestIndexKey, std::string> request_index;
  std::shared_ptr<sync::Broadcast<InvocationEvent>> events;
  // Raised after every terminal recording and every cancellation.
  std::shared_ptr<sync::Notifier> completions;
  // Locally running executions, by invocation id: cancelling the token stops the execution.
  sync::ShardedMap<std::string, RunningSlot> running;
  std::atomic<std::uint64_t> running_serial{0};
  std::shared_ptr<sync::AsyncSemaphore> invoke_semaphore;
  // Cancelled when the runtime starts to stop: from then on no execution starts (see
  // running_invocations.h).
  sync::ShutdownToken stopping;
  // The idempotency registries, keyed by scope (see idempotency.h).
  sync::ShardedMap<std::string, std::string> idempotency_index;
  KeyOrder idempotency_index_order{0};
  sync::ShardedMap<std::string, IdempotencyFingerprint> idempotency_fingerprints;
  sync::ShardedMap<std::string, IdempotencyInflight> idempotency_inflight;
  sync::ShardedMap<std::string, std::string> idempotency_inflight_keys;
  std::array<std::atomic<std::uint64_t>, 7> idempotency_counters{};
  // Requests refused because their key was bound to another request's fingerprint.
  std::atomic<std::uint64_t> idempotency_fingerprint_rejections{0};
  sync::ShardedMap<std::string, std::shared_ptr<SloCounterBlock>> slo_counters;
  KeyOrder slo_counter_order{1024};
};

// Removes every circuit of `node_id`; returns how many.
std::size_t purge_node_circuits(InvocationState& state, const std::string& node_id);

}  // namespace invocation
}  // namespace quor::runtime
