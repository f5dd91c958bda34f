// Heartbeat: keeps a node alive, refreshes its resources and abilities, checks its certificate
// fingerprint and moves it between probation, healthy and suspect.

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "runtime/sync/seeded_hash.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

constexpr std::uint64_t kHealthyStreak = 3;

v1::NodeDirective directive(std::string type) {
  v1::NodeDirective d;
  d.set_directive_type(std::move(type));
  d.set_directive_id(new_prefixed_id("dir"));
  return d;
}

v1::BackpressureSignal pressure_from(std::int32_t queue_depth) {
  const std::int64_t load = std::max<std::int64_t>(queue_depth, 0);
  v1::BackpressureSignal p;
  p.set_queue_depth(queue_depth);
  p.set_estimated_wait_ms(static_cast<std::int32_t>(std::min<std::int64_t>(2 * load, 30000)));
  p.set_throttled(queue_depth > 200);
  p.set_load_factor(std::min(1.0, static_cast<double>(load) / 500.0));
  return p;
}

using Abilities = google::protobuf::RepeatedPtrField<std::string>;

bool changes_abilities(const v1::HeartbeatRequest& req) {
  return !req.added_abilities().empty() || !req.removed_abilities().empty();
}

// `current` after the heartbeat's changes: an added ability is appended, in request order, when
// it is not there yet; every copy of a removed one goes, also one added by the same heartbeat;
// the rest keeps its order. Linear in the sizes; callers' names are hashed with a keyed hash.
Abilities merge_abilities(Abilities current, const v1::HeartbeatRequest& req) {
  using NameSet = std::unordered_set<std::string_view, sync::SeededHash<std::string_view>>;
  if (!req.added_abilities().empty()) {
    // The views point into the list's own strings, which stay in place while it grows.
    NameSet present(current.begin(), current.end());
    for (const auto& added : req.added_abilities()) {
      if (present.insert(added).second) current.Add(std::string(added));
    }
  }
  if (!req.removed_abilities().empty()) {
    const NameSet removed(req.removed_abilities().begin(), req.removed_abilities().end());
    auto keep_end = std::remove_if(current.begin(), current.end(),
                                   [&](const std::string& a) { return removed.contains(a); });
    current.erase(keep_end, current.end());
  }
  return current;
}

struct BeatResult {
  // The ability list changed since it was read for the merge: the heartbeat starts over.
  bool stale = false;
  std::int32_t state = 0;
  std::int32_t trust = 0;
  bool mismatch = false;
  std::vector<MembershipChange> changes;
};

}  // namespace

asio::awaitable<Outcome<v1::HeartbeatResponse>> handle_heartbeat(const RuntimeContext& ctx,
                                                                 v1::HeartbeatRequest req,
                                                                 OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::HeartbeatResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  // A refused heartbeat reports the node removed, without trust or pressure, beside its error.
  auto refused = [&reply] {
    reply.set_current_state(kNodeRemoved);
    reply.set_current_trust(0);
    reply.mutable_node_pressure();
    return std::move(reply);
  };
  auto fail = [&](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return refused();
  };

  if (!opening.ok()) co_return refused();
  const std::string& tenant = opening.tenant;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string& node_id = req.node_id();
  const std::int32_t queue_depth = req.has_resources() ? req.resources().queue_depth() : 0;

  // The tenant check and every change happen under one guard, so a record replaced by another
  // tenant in between can never be touched. The ability list is merged before that, from a copy
  // and outside any lock that other calls wait for; the guard applies the merge only while the
  // list is still the one it started from, and the heartbeat starts over otherwise.
  std::optional<Abilities> seen;
  std::optional<Abilities> merged;
  auto beat = [&](NodeRecord& record) {
    BeatResult o;
    v1::NodeDescriptor& n = record.node;
    if (changes_abilities(req)) {
      const auto& held = n.abilities();
      if (!seen || !std::equal(held.begin(), held.end(), seen->begin(), seen->end())) {
        o.stale = true;
        return o;
      }
      // The replaced list leaves in `merged`, to be freed outside the guard.
      n.mutable_abilities()->Swap(&*merged);
    }
    if (req.has_resources()) *n.mutable_resources() = req.resources();
    n.set_last_heartbeat_unix_ms(now);
    n.set_last_seen_unix_ms(now);
    n.set_online(true);

    const bool matches =
        record.cert_fingerprint.empty() ||
        (req.has_channel() && req.channel().cert_fingerprint() == record.cert_fingerprint);
    auto queue = [&](const char* type, const char* reason) {
      o.changes.push_back({node_id, reason, n.tenant_id(), type, now, n.state(), n.trust_level()});
    };
    if (matches) {
      if (n.state() == kNodeSuspect) {
        record.healthy_streak = 0;
        n.set_state(n.trust_level() >= 3 ? kNodeHealthy : kNodeProbation);
        queue("node.recovered", "heartbeat restored");
      }
      ++record.healthy_streak;
      if (record.healthy_streak >= kHealthyStreak && n.state() == kNodeProbation) {
        n.set_state(kNodeHealthy);
        n.set_trust_level(3);
        record.trust_score = 50;
        queue("node.healthy", "healthy heartbeat streak");
      }
    } else {
      // A drained or quarantined node stays where the operator put it; it only goes offline.
      if (n.state() != kNodeDrained && n.state() != kNodeQuarantined) n.set_state(kNodeSuspect);
      n.set_online(false);
      o.mismatch = true;
    }
    o.state = n.state();
    o.trust = n.trust_level();
    return o;
  };
  Owned<BeatResult> beaten;
  do {
    if (changes_abilities(req)) {
      seen = with_owned_entry_read(st.control_plane->nodes, node_id, tenant, node_record_tenant,
                                   [](const NodeRecord& r) { return r.node.abilities(); })
                 .value;
      merged.reset();
      if (seen) merged = merge_abilities(*seen, req);
    }
    beaten = with_owned_entry(st.control_plane->nodes, node_id, tenant, node_record_tenant, beat);
  } while (beaten.mine() && beaten.value->stale);

  if (beaten.other_tenant()) {
    co_return fail(error_tenant_scope_mismatch(beaten.entry_tenant, opening.tenant));
  }
  if (beaten.absent()) {
    *reply.add_directives() = directive("re_register");
    co_return fail(error_new(kCodeNodeNotFound, "node must register before heartbeat", false));
  }
  BeatResult& out = *beaten.value;

  if (out.mismatch) {
    v1::NodeDirective d = directive("report_diagnostics");
    (*d.mutable_params())["reason"] = "cert_fingerprint_mismatch";
    *reply.add_directives() = std::move(d);
  }
  publish_membership_events(ctx, std::move(out.changes));
  co_await audit_append(ctx, reply.header().request_id(), beaten.entry_tenant, node_id,
                        "node.heartbeat", "success", "{}");

  reply.set_current_state(out.state);
  reply.set_current_trust(out.trust);
  reply.set_key_rotation_required(out.mismatch);
  *reply.mutable_node_pressure() = pressure_from(queue_depth);
  for (auto& circuit : node_circuit_entries(st, node_id, true)) {
    *reply.add_open_circuits() = std::move(circuit);
  }
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
