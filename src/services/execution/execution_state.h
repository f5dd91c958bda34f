#pragma once
// The execution service's records: the interactive sessions of the built-in session tool, the
// tombstones of closed ones and the time of the last maintenance sweep. This build has no
// pseudo-terminals, so no session is ever opened here; the tables keep their rules (limits,
// sweep, per-node listing) for whatever holds them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/sync/sharded_map.h"

namespace quor::runtime::execution {

// One open session, shared between its table and the requests using it.
struct PtySession {
  std::string session_id;
  std::string node_id;
  std::int64_t created_at_ms = 0;
  std::int64_t last_activity_ms = 0;
};

// The trace of a closed session.
struct SessionTombstone {
  std::string reason;
  std::optional<std::int32_t> exit_code;
  std::int64_t closed_at_ms = 0;
};

struct ExecutionState {
  sync::ShardedMap<std::string, std::shared_ptr<PtySession>> pty_sessions;
  sync::ShardedMap<std::string, SessionTombstone> pty_tombstones;
  // Unix milliseconds of the last sweep; 0 so that the first request sweeps.
  std::atomic<std::int64_t> pty_last_sweep_ms{0};
};

}  // namespace quor::runtime::execution
