// The heartbeat sweeper: nodes whose heartbeats stop become suspect, then leave the registry
// with their installs and circuits.

#include "services/control_plane/heartbeat_sweep.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

constexpr std::string_view kSweepTarget = "quor_runtime::runtime::sweep";

// Holds a node that the scan found past the removal age, with its tenant and elapsed time, so that
// the erase, the purges and the events can run after the write walk has finished.
struct Removal {
  std::string node_id;
  std::string tenant_id;
  std::int64_t elapsed = 0;
};

// Builds the audit detail text by hand, with the keys in a fixed order; for example, elapsed 90000
// with 2 installs and 1 circuit gives
// {"elapsed_ms":90000,"reason":"heartbeat_timeout","removed_circuits":1,"removed_installs":2}.
std::string removal_detail(std::int64_t elapsed, std::size_t installs, std::size_t circuits) {
  return "{\"elapsed_ms\":" + std::to_string(elapsed) +
         ",\"reason\":\"heartbeat_timeout\",\"removed_circuits\":" + std::to_string(circuits) +
         ",\"removed_installs\":" + std::to_string(installs) + "}";
}

}  // namespace

asio::awaitable<void> heartbeat_pass(const RuntimeContext& ctx) {
  RuntimeState& st = *ctx.state;
  ControlPlaneState& cp = *st.control_plane;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // The suspect age is the largest of the configured suspect age, the heartbeat interval and 1, so
  // it is never shorter than one interval; for example, suspect_after 5000 with an interval of
  // 10000 gives 10000.
  const std::int64_t suspect = std::max<std::int64_t>(
      {st.config.heartbeat_suspect_after_ms, st.config.node_heartbeat_interval_ms, 1});
  // The removal age is at least one past the suspect age, and the max test keeps suspect + 1 from
  // overflowing; for example, remove_after 0 with suspect 10000 gives 10001.
  const std::int64_t remove =
      std::max(st.config.heartbeat_remove_after_ms,
               suspect == std::numeric_limits<std::int64_t>::max() ? suspect : suspect + 1);

  std::vector<Removal> removals;
  std::vector<MembershipChange> suspects;
  cp.nodes.for_each_write([&](const std::string&, NodeRecord& record) {
    auto& n = record.node;
    // Lifting last_seen to the newer heartbeat stamp makes elapsed count from the later of the two
    // stamps.
    if (n.last_heartbeat_unix_ms() > n.last_seen_unix_ms()) {
      n.set_last_seen_unix_ms(n.last_heartbeat_unix_ms());
    }
    const std::int64_t elapsed = saturating_sub(now, n.last_seen_unix_ms());
    if (elapsed >= remove) {
      removals.push_back({n.node_id(), n.tenant_id(), elapsed});
      return;
    }
    // Only a state that node_state_takes_work accepts is moved to suspect; any other state is left
    // as it is.
    if (elapsed >= suspect && node_state_takes_work(n.state())) {
      n.set_state(kNodeSuspect);
      suspects.push_back({n.node_id(), "heartbeat_timeout", n.tenant_id(), "node.suspect", now,
                          kNodeSuspect, n.trust_level()});
    }
    // For every node that is kept, online is set from whether its current state takes work,
    // including a node just made suspect.
    n.set_online(node_state_takes_work(n.state()));
  });

  for (const auto& r : removals) {
    // A heartbeat that arrived after the scan keeps the node.
    const auto gone = cp.nodes.erase_if(r.node_id, [&](const NodeRecord& record) {
      const auto& n = record.node;
      const std::int64_t seen = std::max(n.last_seen_unix_ms(), n.last_heartbeat_unix_ms());
      return saturating_sub(now, seen) >= remove;
    });
    // When the record was refreshed or already gone, nothing is purged, published or audited for
    // it.
    if (!gone) continue;
    const std::size_t installs = capability::purge_node_installs(*st.capability, r.node_id);
    const std::size_t circuits = invocation::purge_node_circuits(*st.invocation, r.node_id);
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

  // Suspect events are audited and published after every removal is handled, and their membership
  // events go out together as one batch at the end.
  for (const auto& s : suspects) {
    co_await audit_append(ctx, new_prefixed_id("sweep"), s.tenant_id, s.node_id, "node.suspect",
                          "success", "{\"reason\":\"heartbeat_timeout\"}");
    publish_state_change(ctx, "node", "node.suspect", s.node_id,
                         "Node moved to suspect due to stale heartbeat",
                         {{"tenant_id", s.tenant_id}, {"reason", "heartbeat_timeout"}});
  }
  publish_membership_events(ctx, std::move(suspects));
}

// The period is never shorter than 500 ms, and the task's closure keeps its own copy of ctx for
// each pass.
PeriodicTask heartbeat_sweeper(const RuntimeContext& ctx) {
  return {std::max<std::int64_t>(ctx.state->config.heartbeat_sweep_interval_ms, 500),
          std::string(kSweepTarget), "heartbeat sweeper: shutdown requested",
          [ctx]() { return heartbeat_pass(ctx); }};
}

}  // namespace quor::runtime::control_plane
