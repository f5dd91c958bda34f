// GetWorldSnapshot: everything the caller's tenant has in the runtime, in one reply.

#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/state_sync/state_sync.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::state_sync {

namespace {

// slo_met is set when the fraction of the tenant's invocations that completed reaches this value,
// so at most 5 in 1000 may be anything other than completed.
constexpr double kSuccessTarget = 0.995;

// Capability groups by "name:version", kept in the order first met.
void add_capabilities(const RuntimeState& st, const std::string& tenant, v1::WorldSnapshot& out) {
  // One install's place in the reply: the index of its name:version group, together with its node
  // id and install state.
  struct Placement {
    std::size_t group;
    std::string node_id;
    std::int32_t state;
  };
  std::unordered_map<std::string, std::size_t> groups;
  std::vector<Placement> placements;
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.tenant_id != tenant) return;
    // The value is the group's index in out, set to the current size only when the name:version
    // key is new.
    auto [it, fresh] = groups.try_emplace(i.ability_name + ":" + i.version,
                                          static_cast<std::size_t>(out.capabilities_size()));
    if (fresh) {
      v1::WorldCapabilityEntry* e = out.add_capabilities();
      e->set_ability_name(i.ability_name);
      e->set_version(i.version);
      e->mutable_tags()->Add(i.tags.begin(), i.tags.end());
    }
    placements.push_back({it->second, i.node_id, static_cast<std::int32_t>(i.state)});
  });
  // Trust levels are read after the install walk, so that two registries are never locked at
  // once; a node that is gone by then shows the probation level.
  for (const Placement& p : placements) {
    // Every group was created during the walk, so each stored index is valid here.
    v1::CapabilityNodeState* s = out.mutable_capabilities(static_cast<int>(p.group))->add_nodes();
    s->set_node_id(p.node_id);
    s->set_install_state(p.state);
    s->set_trust_level(st.control_plane->nodes.with_entry_read(
        p.node_id, [](const NodeRecord* r) { return r != nullptr ? r->node.trust_level() : 2; }));
  }
}

}  // namespace

asio::awaitable<Outcome<v1::GetWorldSnapshotResponse>> handle_get_world_snapshot(
    const RuntimeContext& ctx, v1::GetWorldSnapshotRequest req, OperationContext& call) {
  // Each registry is walked on its own under its own locks, so the counts may reflect slightly
  // different moments.
  const RuntimeState& st = *ctx.state;
  v1::GetWorldSnapshotResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& tenant = opening.tenant;
  v1::WorldSnapshot& snap = *reply.mutable_snapshot();

  // Healthy nodes are counted while the nodes are copied, so the healthy and total counts come
  // from the same walk.
  std::int32_t healthy = 0;
  st.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& r) {
    if (r.node.tenant_id() != tenant) return;
    *snap.add_nodes() = r.node;
    if (r.node.state() == kNodeHealthy) ++healthy;
  });
  add_capabilities(st, tenant, snap);

  std::int64_t total = 0, completed = 0;
  std::int32_t running = 0;
  st.invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (r.tenant_id != tenant) return;
    ++total;
    // total counts invocations in every state, so running and other unfinished ones lower the
    // success ratio too.
    if (r.state == kInvocationCompleted) ++completed;
    if (r.state == kInvocationRunning) ++running;
  });
  std::int32_t open_streams = 0;
  st.stream->streams.for_each_read([&](const std::string&, const StreamSession& s) {
    // Only sessions whose state text is exactly "open" are counted.
    if (s.tenant_id == tenant && s.state == "open") ++open_streams;
  });
  std::int32_t active_missions = 0;
  st.mission->missions.for_each_read([&](const std::string&, const Mission& m) {
    if (m.tenant_id == tenant && (m.state == 2 || m.state == 3)) ++active_missions;
  });

  // With no invocations the ratio is 1.0, so an idle tenant meets the target; for example 199
  // completed of 200 gives 0.995, which meets it.
  const double ratio =
      total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 1.0;
  snap.set_running_invocations(running);
  snap.set_open_streams(open_streams);
  snap.set_active_missions(active_missions);
  v1::WorldHealthSummary* health = snap.mutable_health();
  health->set_healthy_nodes(healthy);
  health->set_total_nodes(snap.nodes_size());
  health->set_invocation_success_rate(ratio);
  health->set_slo_met(ratio >= kSuccessTarget);
  health->set_aux_value(0.0);
  // The time is taken after every walk, so it is no earlier than any data read.
  snap.set_generated_at_unix_ms(ctx.clock->now_unix_ms());
  co_return std::move(reply);
}

}  // namespace quor::runtime::state_sync
