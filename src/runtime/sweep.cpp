/*
 * Runs three background sweepers, each driven by run_periodic on its own ticker until the shutdown
 * token fires. The heartbeat pass marks stale probation or healthy nodes as suspect. It removes
 * nodes past a longer threshold together with their installs and circuits, and reports both
 * through audit records and published events. The invocation and mission passes drop terminal
 * records whose finish time is older than a retention window, and invocations also release their
 * idempotency entries and aliases. Passes scan first, collecting candidates, and act on them after
 * the scan; the heartbeat and invocation passes recheck each candidate, since entries can change
 * in between.
 */
#include "runtime/sweep.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <unordered_set>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/audit.h"
#include "runtime/helpers.h"
#include "runtime/publish.h"
#include "runtime/sync/ticker.h"
#include "services/invocation/idempotency_slots.h"

namespace quor::runtime {

namespace {

constexpr std::string_view kSweepTarget = "quor_runtime::runtime::sweep";

// Returns a - b, clamped to the int64 range on overflow: only a negative b can push the result
// upward, so that case gives max and the other gives min. E.g. now = 100 with last_seen =
// INT64_MIN gives max, which is past every threshold.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Only these two states can be moved to suspect, and only they count as online.
bool takes_work(std::int32_t state) { return state == kNodeProbation || state == kNodeHealthy; }

// States 5 through 8 inclusive count as finished for both invocation and mission retention.
bool terminal(std::int32_t state) { return state >= 5 && state <= 8; }

// A node picked for removal during the scan; elapsed goes into the audit detail.
struct Removal {
  std::string node_id;
  std::string tenant_id;
  std::int64_t elapsed = 0;
};

// Builds the audit detail JSON by hand with its keys in a fixed order; every inserted value is an
// integer.
std::string removal_detail(std::int64_t elapsed, std::size_t installs, std::size_t circuits) {
  return "{\"elapsed_ms\":" + std::to_string(elapsed) +
         ",\"reason\":\"heartbeat_timeout\",\"removed_circuits\":" + std::to_string(circuits) +
         ",\"removed_installs\":" + std::to_string(installs) + "}";
}

// Collects matching keys during the read scan and erases them only afterwards, so the map is not
// modified while it is being iterated.
template <typename Map, typename NodeOf>
std::size_t purge_by_node(Map& map, const std::string& node_id, NodeOf node_of) {
  std::vector<std::string> keys;
  map.for_each_read([&](const std::string& key, const auto& value) {
    if (node_of(value) == node_id) keys.push_back(key);
  });
  for (const auto& key : keys) map.erase(key);
  return keys.size();
}

}  // namespace

std::size_t purge_node_installs(RuntimeState& state, const std::string& node_id) {
  return purge_by_node(state.installs, node_id,
                       [](const CapabilityInstall& i) -> const std::string& { return i.node_id; });
}

std::size_t purge_node_circuits(RuntimeState& state, const std::string& node_id) {
  return purge_by_node(state.circuits, node_id,
                       [](const CircuitState& c) -> const std::string& { return c.node_id; });
}

asio::awaitable<void> heartbeat_pass(const RuntimeContext& ctx) {
  RuntimeState& st = *ctx.state;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // suspect is never below the heartbeat interval or 1 ms, and remove is strictly above suspect
  // unless suspect is already max, where +1 would overflow. E.g. suspect_after 3000, interval
  // 5000, remove_after 4000 give suspect 5000 and remove 5001.
  const std::int64_t suspect = std::max<std::int64_t>(
      {st.config.heartbeat_suspect_after_ms, st.config.node_heartbeat_interval_ms, 1});
  const std::int64_t remove =
      std::max(st.config.heartbeat_remove_after_ms,
               suspect == std::numeric_limits<std::int64_t>::max() ? suspect : suspect + 1);

  std::vector<Removal> removals;
  std::vector<MembershipChange> suspects;
  // Write iteration lets the scan update each node in place; removals and suspect events are only
  // collected here and acted on after the scan.
  st.nodes.for_each_write([&](const std::string&, NodeRecord& record) {
    auto& n = record.node;
    // From here on last_seen is the later of the two timestamps; it never moves back.
    if (n.last_heartbeat_unix_ms() > n.last_seen_unix_ms()) {
      n.set_last_seen_unix_ms(n.last_heartbeat_unix_ms());
    }
    const std::int64_t elapsed = saturating_sub(now, n.last_seen_unix_ms());
    // The early return skips the state and online updates, so a node picked for removal keeps them
    // unchanged whether or not the erase below succeeds.
    if (elapsed >= remove) {
      removals.push_back({n.node_id(), n.tenant_id(), elapsed});
      return;
    }
    // A node already suspect or in any other state is not touched again, so a stale node is
    // reported as suspect once per transition.
    if (elapsed >= suspect && takes_work(n.state())) {
      n.set_state(kNodeSuspect);
      suspects.push_back({n.node_id(), "heartbeat_timeout", n.tenant_id(), "node.suspect", now,
                          kNodeSuspect, n.trust_level()});
    }
    // online follows the state after any change just made, so a freshly suspected node goes
    // offline in the same step.
    n.set_online(takes_work(n.state()));
  });

  for (const auto& r : removals) {
    // A heartbeat that arrived after the scan keeps the node.
    const auto gone = st.nodes.erase_if(r.node_id, [&](const NodeRecord& record) {
      const auto& n = record.node;
      const std::int64_t seen = std::max(n.last_seen_unix_ms(), n.last_heartbeat_unix_ms());
      return saturating_sub(now, seen) >= remove;
    });
    // When the recheck kept the node, nothing is purged or reported.
    if (!gone) continue;
    // Purging happens only after the node record is gone; the counts feed both the audit detail
    // and the state change.
    const std::size_t installs = purge_node_installs(st, r.node_id);
    const std::size_t circuits = purge_node_circuits(st, r.node_id);
    publish_membership_event(ctx, "node.removed", r.node_id, kNodeRemoved, 0, "heartbeat_timeout",
                             r.tenant_id, now);
    co_await audit_append(ctx, new_prefixed_id("sweep"), r.tenant_id, r.node_id, "node.removed",
                          "success", removal_detail(r.elapsed, installs, circuits));
    publish_state_change(ctx, "node", "node.removed", r.node_id,
                         "Node removed due to heartbeat timeout",
                         {{"tenant_id", r.tenant_id},
                          {"reason", "heartbeat_timeout"},
                          {"removed_installs", std::to_string(installs)},
                          {"removed_circuits", std::to_string(circuits)}});
  }

  // Each suspect transition is audited and announced singly, then all are published together;
  // suspects is moved into the final call, so that call must come after this loop.
  for (const auto& s : suspects) {
    co_await audit_append(ctx, new_prefixed_id("sweep"), s.tenant_id, s.node_id, "node.suspect",
                          "success", "{\"reason\":\"heartbeat_timeout\"}");
    publish_state_change(ctx, "node", "node.suspect", s.node_id,
                         "Node moved to suspect due to stale heartbeat",
                         {{"tenant_id", s.tenant_id}, {"reason", "heartbeat_timeout"}});
  }
  publish_membership_events(ctx, std::move(suspects));
}

void invocation_pass(RuntimeState& st, std::int64_t now) {
  // Retention is never shorter than the idempotency window or 1 ms. E.g. retention 60000 and
  // window 300000 give 300000.
  const std::int64_t retention = std::max<std::int64_t>(
      {st.config.invocation_retention_ms, st.config.idempotency_window_ms, 1});
  auto qualifies = [&](const InvocationRecord& r) {
    // A record without a completion time (0 or below) is aged from its creation time.
    const std::int64_t finished =
        r.completed_at_unix_ms > 0 ? r.completed_at_unix_ms : r.created_at_unix_ms;
    return terminal(r.state) && saturating_sub(now, finished) >= retention;
  };

  std::vector<std::pair<std::string, std::string>> candidates;
  st.invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (qualifies(r)) candidates.emplace_back(r.invocation_id, r.idempotency_slot_key);
  });

  std::unordered_set<std::string> removed;
  for (const auto& [id, slot] : candidates) {
    // The record is taken out before the recheck, so the decision is made on exactly what was
    // removed; a candidate already gone is skipped.
    auto record = st.invocations.erase(id);
    if (!record) continue;
    if (!qualifies(*record)) {
      // Changed between the scan and the removal: keep it.
      st.invocations.try_insert(id, std::move(*record));
      continue;
    }
    removed.insert(id);
    const std::string& key = record->idempotency_slot_key;
    // Invocations without a slot key skip the four idempotency cleanups; each cleanup is given
    // both the key and this invocation id.
    if (!key.empty()) {
      invocation::idempotency_index_remove_if(st, key, id);
      invocation::idempotency_fingerprint_remove_if(st, key, id);
      invocation::idempotency_inflight_remove_if(st, key, id);
      invocation::idempotency_inflight_key_remove_if(st, key, id);
    }
  }
  // Aliases pointing at any removed invocation are dropped in one pass after all removals, rather
  // than one scan per invocation.
  if (!removed.empty()) {
    st.invocation_aliases.remove_where(
        [&](const std::string&, const std::string& target) { return removed.contains(target); });
  }
}

std::size_t mission_pass(RuntimeState& st, std::int64_t now) {
  // Unlike the invocation pass, this retention has no lower bound: with 0, every terminal mission
  // whose finish time is not in the future is selected.
  const std::int64_t retention = st.config.mission_retention_ms;
  std::vector<std::string> ids;
  st.missions.for_each_read([&](const std::string&, const Mission& m) {
    const std::int64_t finished =
        m.completed_at_unix_ms > 0 ? m.completed_at_unix_ms : m.updated_at_unix_ms;
    if (terminal(m.state) && saturating_sub(now, finished) >= retention) {
      ids.push_back(m.mission_id);
    }
  });
  // No recheck between scan and erase here, unlike the invocation pass.
  for (const auto& id : ids) st.missions.erase(id);
  if (!ids.empty()) {
    QUOR_LOG_DEBUG(kSweepTarget, "mission sweeper: removed terminal missions",
                   {{"removed", std::to_string(ids.size())}});
  }
  return ids.size();
}

asio::awaitable<void> run_periodic(std::int64_t period_ms, sync::ShutdownToken token,
                                   std::string_view target, std::string_view shutdown_line,
                                   std::function<asio::awaitable<void>()> pass) {
  using namespace asio::experimental::awaitable_operators;
  sync::Ticker ticker(co_await asio::this_coro::executor, std::chrono::milliseconds(period_ms));
  while (true) {
    // Racing the next tick against the shutdown wait yields a variant; index 1 means the token
    // fired first.
    auto which = co_await (ticker.tick() || token.wait());
    if (which.index() == 1) break;
    co_await pass();
  }
  QUOR_LOG_INFO(target, std::string(shutdown_line));
}

asio::awaitable<void> run_heartbeat_sweeper(RuntimeContext ctx, sync::ShutdownToken token) {
  // Floored at 500 ms; the invocation and mission sweepers floor at 1000 ms.
  const auto period = std::max<std::int64_t>(ctx.state->config.heartbeat_sweep_interval_ms, 500);
  // The lambda captures ctx by reference; that holds because run_periodic is awaited inside this
  // coroutine, whose frame owns ctx for the whole run.
  co_await run_periodic(period, std::move(token), kSweepTarget,
                        "heartbeat sweeper: shutdown requested",
                      [&]() { return heartbeat_pass(ctx); });
}

asio::awaitable<void> run_invocation_sweeper(RuntimeContext ctx, sync::ShutdownToken token) {
  const auto period =
      std::max<std::int64_t>(ctx.state->config.invocation_sweep_interval_ms, 1000);
  co_await run_periodic(period, std::move(token), kSweepTarget,
                        "invocation sweeper: shutdown requested",
                      [&]() -> asio::awaitable<void> {
                        // The pass itself is synchronous, wrapped to fit run_periodic's awaitable
                        // signature; the clock is read afresh on every tick.
                        invocation_pass(*ctx.state, ctx.clock->now_unix_ms());
                        co_return;
                      });
}

asio::awaitable<void> run_mission_sweeper(RuntimeContext ctx, sync::ShutdownToken token) {
  const auto period = std::max<std::int64_t>(ctx.state->config.mission_sweep_interval_ms, 1000);
  co_await run_periodic(period, std::move(token), kSweepTarget,
                        "mission sweeper: shutdown requested",
                      [&]() -> asio::awaitable<void> {
                        mission_pass(*ctx.state, ctx.clock->now_unix_ms());
                        co_return;
                      });
}

}  // namespace quor::runtime
