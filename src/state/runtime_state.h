#pragma once
// The one shared state of the runtime: the configuration, the runtime's identity and folders,
// the audit trail, the channels several services publish to or read, and the state of each
// service. A service's records and registries live in its own state
// (`services/<service>/<service>_state.h`), which a file includes only when it uses them.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/clock.h"
#include "runtime/sync/sharded_map.h"
#include "state/audit_ring.h"
#include "state/runtime_config.h"
#include "state/shared_records.h"

namespace quor::v1 {
class WatchMembershipResponse;
class WatchEventsResponse;
class WatchStateChangesResponse;
}  // namespace quor::v1

namespace quor::runtime {

namespace sync {
template <typename T>
class Broadcast;
}  // namespace sync

class WalWriterHandle;
struct TokenRegistry;
namespace admin {
struct AdminState;
}
namespace capability {
struct CapabilityState;
}
namespace control_plane {
struct ControlPlaneState;
}
namespace execution {
struct ExecutionState;
}
namespace federation {
struct FederationState;
}
namespace identity {
struct IdentityState;
}
namespace invocation {
struct InvocationState;
}
namespace mission {
struct MissionState;
}
namespace payload_transfer {
struct PayloadTransferState;
}
namespace policy {
struct PolicyState;
}
namespace stream {
struct StreamState;
}
namespace voice {
struct VoiceState;
}

// A broadcast sender shared by its publishers and watchers.
template <typename T>
using BroadcastTx = std::shared_ptr<sync::Broadcast<T>>;

struct RuntimeState {
  // Validates `config` again and builds the shared parts; the service states are set by
  // `make_runtime_state`. Throws std::invalid_argument carrying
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
  std::chrono::steady_clock::time_point started_at;

  AuditRing audit_ring;
  std::atomic<std::uint64_t> audit_seq{0};
  // Shared so that its destructor (which closes the queue and waits for the writer) is the one
  // captured where the writer starts.
  std::shared_ptr<WalWriterHandle> wal_writer;

  // Membership events, the tenant each event belongs to (for watchers), audit events and state
  // changes: published by several services, read by others.
  BroadcastTx<v1::WatchMembershipResponse> membership_tx;
  sync::ShardedMap<std::string, std::string> membership_event_tenants;
  KeyOrder membership_event_order;
  BroadcastTx<v1::WatchEventsResponse> event_tx;
  BroadcastTx<v1::WatchStateChangesResponse> state_changes_tx;
  std::atomic<std::uint64_t> event_tx_dropped{0};
  std::atomic<std::uint64_t> membership_tx_dropped{0};
  std::atomic<std::uint64_t> state_changes_tx_dropped{0};

  // Issued bearer tokens: read by every caller check, changed by identity's token operations.
  std::shared_ptr<TokenRegistry> tokens;

  std::shared_ptr<admin::AdminState> admin;
  std::shared_ptr<capability::CapabilityState> capability;
  std::shared_ptr<control_plane::ControlPlaneState> control_plane;
  std::shared_ptr<execution::ExecutionState> execution;
  std::shared_ptr<federation::FederationState> federation;
  std::shared_ptr<identity::IdentityState> identity;
  std::shared_ptr<invocation::InvocationState> invocation;
  std::shared_ptr<mission::MissionState> mission;
  std::shared_ptr<payload_transfer::PayloadTransferState> payload_transfer;
  std::shared_ptr<policy::PolicyState> policy;
  std::shared_ptr<stream::StreamState> stream;
  std::shared_ptr<voice::VoiceState> voice;
};

// What every service and background task receives: the version, the state and the clock.
struct RuntimeContext {
  std::string runtime_version;
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<const Clock> clock;
  // The pool for blocking work (files, archives); handlers co_spawn onto it and resume on their own.
  asio::any_io_executor blocking;
  // The runtime's worker pool itself (not a strand over it): detached work that outlives its
  // call starts here, on a strand of its own.
  asio::any_io_executor runtime_pool;
  // The pool for long computation (a whole audit ring's reply). Its threads run below the call
  // workers, so cheap calls take a core from it at once.
  asio::any_io_executor compute;
};

inline constexpr const char* kRuntimeVersion = "0.41.5";

}  // namespace quor::runtime
