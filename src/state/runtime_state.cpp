#include "state/runtime_state.h"

#include <stdexcept>

#include "runtime/helpers.h"
#include "runtime/wal.h"

namespace quor::runtime {

namespace {

const RuntimeConfig& validated(const RuntimeConfig& config) {
  if (auto rule = validate_config(config)) {
    throw std::invalid_argument(invalid_runtime_config_message(*rule));
  }
  return config;
}

template <typename T>
BroadcastTx<T> channel(std::size_t capacity) {
  return std::make_shared<sync::Broadcast<T>>(capacity);
}

}  // namespace

RuntimeState::RuntimeState(RuntimeConfig cfg)
    : config(validated(cfg)),
      runtime_id(new_prefixed_id("runtime")),
      trust_root(TrustRoot{"", "Ed25519", now_unix_ms(), 1}),
      idempotency_order(std::max<std::uint64_t>(config.idempotency_index_capacity, 1)),
      idempotency_order_limit(std::max<std::uint64_t>(config.idempotency_index_capacity, 1)),
      slo_counter_order(1024),
      nonce_order(std::max<std::uint64_t>(config.nonce_cache_max_entries, 1)),
      nonce_limit(std::max<std::uint64_t>(config.nonce_cache_max_entries, 1)),
      policy_stats_order(1024),
      membership_event_order(8192) {
  membership_tx = channel<v1::WatchMembershipResponse>(4096);
  capability_events_tx = channel<v1::WatchCapabilityEventsResponse>(4096);
  invocation_events_tx = channel<v1::WatchInvocationResponse>(8192);
  mission_tx = channel<v1::WatchMissionResponse>(4096);
  event_tx = channel<v1::WatchEventsResponse>(8192);
  stream_events_tx = channel<v1::WatchStreamEventsResponse>(8192);
  stream_frames_tx = channel<v1::StreamFrame>(8192);
  call_events_tx = channel<v1::CallEvent>(8192);
  transport_events_tx = channel<v1::VoiceTransportEvent>(8192);
  state_changes_tx = channel<v1::WatchStateChangesResponse>(8192);
  federated_dispatch_tx = channel<v1::FederatedInvocation>(4096);

  payload_store_dir = config.folders.payload_store_base.path / runtime_id;
  payload_store_dir_is_default = config.folders.payload_store_base.is_default;
  ability_install_root = config.folders.ability_install_base.path / runtime_id;
  ability_install_root_is_default = config.folders.ability_install_base.is_default;
  started_at = std::chrono::steady_clock::now();
  invoke_semaphore = std::make_shared<sync::AsyncSemaphore>(config.max_concurrent_invokes);
  policy_latency_samples.capacity = config.policy_latency_sample_size;
}

// Declared here so that the write-ahead-log handle's destructor (which closes the queue and
// waits for the writer) is complete.
RuntimeState::~RuntimeState() = default;

}  // namespace quor::runtime
