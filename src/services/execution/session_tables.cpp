// The session tool's tables: the maintenance sweep and the per-node operations. Walks collect
// first and change a table only after the walk, so no shard lock is held while another is taken.

#include <algorithm>
#include <utility>

#include "runtime/clock.h"
#include "services/execution/execution_state.h"
#include "services/execution/session_bridge.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

namespace {

// A sweep within 10 s of the last one returns at once.
constexpr std::int64_t kSweepIntervalMs = 10000;

void close_idle_sessions(ExecutionState& tables, const SessionBridgeConfig& config,
                         std::int64_t now) {
  std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> idle;
  tables.pty_sessions.for_each_read(
      [&](const std::string& id, const std::shared_ptr<PtySession>& session) {
        // A session is idle only when strictly more than idle_timeout_ms has passed since its last
        // activity.
        if (saturating_sub(now, session->last_activity_ms) > config.idle_timeout_ms) {
          idle.emplace_back(id, session);
        }
      });
  // The collected references keep a session alive for a request still using it.
  for (const auto& [id, session] : idle) {
    tables.pty_sessions.erase(id);
    // Each closed id gets an "idle_timeout" tombstone stamped now, replacing any older tombstone
    // for the same id.
    tables.pty_tombstones.insert_or_assign(id, SessionTombstone{"idle_timeout", std::nullopt, now});
  }
}

void age_out_tombstones(ExecutionState& tables, const SessionBridgeConfig& config,
                        std::int64_t now) {
  // Tombstones closed strictly before now minus the TTL expire: with a 60000 ms TTL at now 100000,
  // one closed at 39999 goes and one at 40000 stays.
  const std::int64_t cutoff = saturating_sub(now, config.tombstone_ttl_ms);
  std::vector<std::string> expired;
  std::vector<std::pair<std::string, std::int64_t>> kept;
  tables.pty_tombstones.for_each_read([&](const std::string& id, const SessionTombstone& t) {
    if (t.closed_at_ms < cutoff) {
      expired.push_back(id);
    } else {
      kept.emplace_back(id, t.closed_at_ms);
    }
  });
  for (const auto& id : expired) tables.pty_tombstones.erase(id);

  // Beyond the cap the oldest kept tombstones go first: with max 3 and kept times 10, 20, 30, 40,
  // 50 the excess is 2, so 10 and 20 are erased; stable_sort keeps walk order among equal times.
  if (tables.pty_tombstones.size() <= config.max_tombstones) return;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t count = tables.pty_tombstones.size();
  if (count <= config.max_tombstones) return;
  // Tombstones inserted after the walk are counted but absent from kept, so the excess is capped
  // at kept.size() and the table can stay above the cap until a later sweep.
  const std::size_t excess = std::min(count - config.max_tombstones, kept.size());
  for (std::size_t i = 0; i < excess; ++i) tables.pty_tombstones.erase(kept[i].first);
}

}  // namespace

void sweep_pty_sessions(RuntimeState& state, const SessionBridgeConfig& config, std::int64_t now) {
  ExecutionState& tables = *state.execution;
  if (saturating_sub(now, tables.pty_last_sweep_ms.load()) < kSweepIntervalMs) return;
  tables.pty_last_sweep_ms.store(now);
  // Closing idle sessions first lets the tombstones it writes count toward the cap in this same
  // sweep.
  close_idle_sessions(tables, config, now);
  age_out_tombstones(tables, config, now);
}

std::size_t count_sessions(const RuntimeState& state) {
  return state.execution->pty_sessions.size();
}

std::size_t count_node_sessions(const RuntimeState& state, const std::string& node_id) {
  std::size_t count = 0;
  state.execution->pty_sessions.for_each_read(
      [&](const std::string&, const std::shared_ptr<PtySession>& session) {
        // Each session's node_id is compared during a read walk, so the count is a snapshot.
        if (session->node_id == node_id) ++count;
      });
  return count;
}

std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> node_sessions(
    const RuntimeState& state, const std::string& node_id) {
  std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> sessions;
  state.execution->pty_sessions.for_each_read(
      [&](const std::string& id, const std::shared_ptr<PtySession>& session) {
        // The shared pointers keep each listed session alive even if it is removed from the table
        // afterwards.
        if (session->node_id == node_id) sessions.emplace_back(id, session);
      });
  return sessions;
}

std::size_t remove_node_sessions(RuntimeState& state, const std::string& node_id) {
  std::vector<std::string> ids;
  state.execution->pty_sessions.for_each_read(
      [&](const std::string& id, const std::shared_ptr<PtySession>& session) {
        if (session->node_id == node_id) ids.push_back(id);
      });
  std::size_t removed = 0;
  for (const auto& id : ids) {
    // Only erasures that succeed here are counted; an id removed elsewhere between walk and erase
    // is not, and unlike the idle sweep no tombstone is written.
    if (state.execution->pty_sessions.erase(id)) ++removed;
  }
  return removed;
}

}  // namespace quor::runtime::execution
