// DrainNode, UndrainNode and QuarantineNode: an operator takes a node out of placement and
// brings it back.

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

// Whether the rule changed the record, and the node state it left behind.
struct NodeChange {
  bool changed = false;
  std::int32_t state = 0;
};

// Runs `rule(record)` under the node's write guard once the node is known to be the caller's.
// `rule` returns whether it changed the record.
template <typename Rule>
Owned<NodeChange> change_node(RuntimeState& st, const std::string& node_id,
                              const std::string& tenant, Rule&& rule) {
  // The state is read under the same guard as the rule, so it is the state the rule left, not a
  // later one.
  return with_owned_entry(st.control_plane->nodes, node_id, tenant, node_record_tenant,
                          [&](NodeRecord& record) {
                            const bool changed = rule(record);
                            return NodeChange{changed, record.node.state()};
                          });
}

// Walks every invocation; the count is only a snapshot, since invocations can start or end during
// the walk.
std::int32_t running_invocations_on(const RuntimeState& st, const std::string& node_id) {
  std::int32_t count = 0;
  st.invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (r.node_id == node_id && r.state == kInvocationRunning) ++count;
  });
  return count;
}

// The one audit entry of a state change. Built outside the coroutines: brace lists of
// temporaries inside co_await expressions trip g++ 12.
std::vector<PendingAuditRecord> audit_batch(const std::string& request_id,
                                            const std::string& node_id, const std::string& tenant,
                                            const char* action, const char* key,
                                            const nlohmann::json& value) {
  std::vector<PendingAuditRecord> batch;
  // The detail is a JSON object with the single key `key`, and the outcome is always "success".
  batch.push_back({request_id, node_id, tenant, detail_json({{key, value}}), action, "success"});
  return batch;
}

std::vector<MembershipChange> quarantine_event(const std::string& node_id,
                                               const std::string& reason, const std::string& tenant,
                                               std::int64_t now) {
  std::vector<MembershipChange> events;
  // Each event carries the node, reason, tenant, the "node.quarantined" type, the time and the
  // quarantined state code.
  events.push_back({node_id, reason, tenant, "node.quarantined", now, kNodeQuarantined, 2});
  return events;
}

}  // namespace

asio::awaitable<Outcome<v1::DrainNodeResponse>> handle_drain_node(const RuntimeContext& ctx,
                                                                  v1::DrainNodeRequest req,
                                                                  OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::DrainNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  // A refused drain reports the node removed with nothing in flight beside its error.
  auto refused = [&reply] {
    reply.set_current_state(kNodeRemoved);
    reply.set_in_flight_count(0);
    return std::move(reply);
  };
  auto fail = [&](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return refused();
  };
  // A failed opening returns early, with the removed state and zero in flight.
  if (!opening.ok()) co_return refused();

  // Draining a node that is already drained changes nothing, so a repeated drain succeeds without
  // writing a second audit entry.
  const Owned<NodeChange> c = change_node(st, req.node_id(), opening.tenant, [](NodeRecord& r) {
    if (r.node.state() == kNodeDrained) return false;
    r.node.set_state(kNodeDrained);
    return true;
  });
  // Another tenant's node is reported before an absent node, and the error names the tenant that
  // owns it.
  if (c.other_tenant()) {
    co_return fail(error_tenant_scope_mismatch(c.entry_tenant, opening.tenant));
  }
  if (c.absent()) co_return fail(node_not_found());

  // Counted after the node's guard is released: the count is a snapshot either way, and no
  // other registry is ever locked while a node entry is held.
  const std::int32_t in_flight = running_invocations_on(st, req.node_id());
  // The audit entry is written only on an actual change, and it is recorded under the node's own
  // tenant.
  if (c.value->changed) {
    co_await append_audit_records(
        ctx, audit_batch(reply.header().request_id(), req.node_id(), c.entry_tenant, "node.drained",
                         "reason", req.reason()));
  }
  // Every successful reply reports the drained state, whether or not this call drained the node.
  reply.set_current_state(kNodeDrained);
  reply.set_in_flight_count(in_flight);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::UndrainNodeResponse>> handle_undrain_node(const RuntimeContext& ctx,
                                                                      v1::UndrainNodeRequest req,
                                                                      OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::UndrainNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  auto fail = [&reply](v1::Error error, std::int32_t state) {
    reply.set_current_state(state);
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  // A failed opening reports the removed state and returns before any node is looked up.
  if (!opening.ok()) {
    reply.set_current_state(kNodeRemoved);
    co_return std::move(reply);
  }

  const Owned<NodeChange> c = change_node(st, req.node_id(), opening.tenant, [](NodeRecord& r) {
    if (r.node.state() != kNodeDrained) return false;
    // A trust level of 3 or more restores the node as healthy; anything lower, such as 2, restores
    // it as probation.
    r.node.set_state(r.node.trust_level() >= 3 ? kNodeHealthy : kNodeProbation);
    return true;
  });
  if (c.other_tenant()) {
    co_return fail(error_tenant_scope_mismatch(c.entry_tenant, opening.tenant), kNodeRemoved);
  }
  if (c.absent()) co_return fail(node_not_found(), kNodeRemoved);
  const NodeChange& change = *c.value;
  // A node that is not drained is refused, and the reply reports its current state rather than the
  // removed state.
  if (!change.changed) {
    co_return fail(error_new("QUOR_INVALID_STATE", "node is not in draining state", false),
                   change.state);
  }
  // The audit entry records the state the node was restored to.
  co_await append_audit_records(
      ctx, audit_batch(reply.header().request_id(), req.node_id(), c.entry_tenant, "node.undrained",
                       "restored_state", change.state));
  reply.set_current_state(change.state);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::QuarantineNodeResponse>> handle_quarantine_node(
    const RuntimeContext& ctx, v1::QuarantineNodeRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::QuarantineNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  // The removed state is set first, so every early return below carries it.
  reply.set_current_state(kNodeRemoved);
  if (!opening.ok()) co_return std::move(reply);

  const Owned<NodeChange> c = change_node(st, req.node_id(), opening.tenant, [](NodeRecord& r) {
    if (r.node.state() == kNodeQuarantined) return false;
    r.node.set_state(kNodeQuarantined);
    // Lowering the trust level to 2 puts it below the 3 that undrain requires to restore a node as
    // healthy.
    r.node.set_trust_level(2);
    return true;
  });
  if (c.other_tenant()) {
    *reply.mutable_error() = error_tenant_scope_mismatch(c.entry_tenant, opening.tenant);
    co_return std::move(reply);
  }
  // Quarantining an unknown node is not an error: there is nothing left to isolate.
  if (c.absent()) co_return std::move(reply);
  // Membership events and the audit entry are produced only when this call changed the node, so a
  // repeated quarantine emits neither.
  if (c.value->changed) {
    const std::int64_t now = ctx.clock->now_unix_ms();
    // The membership event is published without waiting, before the audit append is awaited.
    publish_membership_events(ctx,
                              quarantine_event(req.node_id(), req.reason(), c.entry_tenant, now));
    co_await append_audit_records(
        ctx, audit_batch(reply.header().request_id(), req.node_id(), c.entry_tenant,
                         "node.quarantined", "reason", req.reason()));
  }
  // Reached for both a changed node and one that was already quarantined.
  reply.set_current_state(kNodeQuarantined);
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
