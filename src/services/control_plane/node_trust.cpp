// GetNodeTrust, SetNodeTrust and DeregisterNode.

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "services/capability/capability_state.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

// Copies the trust fields inside the owned read, then appends every circuit of the node, including
// the closed ones.
asio::awaitable<Outcome<v1::GetNodeTrustResponse>> handle_get_node_trust(
    const RuntimeContext& ctx, v1::GetNodeTrustRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GetNodeTrustResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  // A refused query reports the node removed beside its error.
  auto refused = [&reply] {
    reply.set_current_state(kNodeRemoved);
    return std::move(reply);
  };
  if (!opening.ok()) co_return refused();

  auto copy_trust = [&reply](const NodeRecord& r) {
    reply.set_trust_level(r.node.trust_level());
    reply.set_current_state(r.node.state());
    reply.set_trust_score(r.trust_score);
    reply.set_healthy_heartbeat_streak(r.healthy_streak);
    reply.set_successful_invocations(r.invocation_successes);
    reply.set_failed_invocations(r.invocation_failures);
  };
  // A node of another tenant is reported exactly like a missing one.
  if (!with_owned_entry_read(st.control_plane->nodes, req.node_id(), opening.tenant,
                             node_record_tenant, copy_trust)
           .mine()) {
    *reply.mutable_error() = node_not_found();
    co_return refused();
  }
  // The circuits are read after the node guard is released, so they can reflect a slightly later
  // moment than the trust fields.
  for (auto& circuit : node_circuit_entries(st, req.node_id(), false)) {
    *reply.add_circuits() = std::move(circuit);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::SetNodeTrustResponse>> handle_set_node_trust(
    const RuntimeContext& ctx, v1::SetNodeTrustRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::SetNodeTrustResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  if (!opening.ok()) co_return std::move(reply);
  const std::int32_t level = req.new_trust_level();
  // Only levels 2 through 5 are accepted; a level of 1 or 6 is refused before any record is
  // touched.
  if (level < 2 || level > 5) {
    co_return fail(error_new(
        "QUOR_INVALID_ARGUMENT",
        "invalid trust_level value: " + std::to_string(level) + "; must be a valid TrustLevel enum",
        false));
  }

  // Returns the level it replaced.
  auto set_level = [level](NodeRecord& r) {
    const std::int32_t previous = r.node.trust_level();
    r.node.set_trust_level(level);
    // Raising trust promotes a probation or suspect node; a drained or quarantined node stays
    // out of placement until the operator call that put it there is undone.
    const std::int32_t state = r.node.state();
    // Only a level above 2 promotes the node; setting it to 2 changes the level and leaves the
    // state as it was.
    if (level > 2 && (state == kNodeProbation || state == kNodeSuspect)) {
      r.node.set_state(kNodeHealthy);
    }
    return previous;
  };
  // set_level runs only when the record belongs to the caller's tenant, and its result is the
  // level it replaced.
  const Owned<std::int32_t> set = with_owned_entry(st.control_plane->nodes, req.node_id(),
                                                   opening.tenant, node_record_tenant, set_level);
  if (set.absent()) co_return fail(node_not_found());
  // Unlike GetNodeTrust, this call reports another tenant's node as a scope mismatch rather than
  // as not found.
  if (set.other_tenant()) {
    co_return fail(error_tenant_scope_mismatch(set.entry_tenant, opening.tenant));
  }
  reply.set_previous_trust_level(*set.value);
  reply.set_trust_level(level);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::DeregisterNodeResponse>> handle_deregister_node(
    const RuntimeContext& ctx, v1::DeregisterNodeRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::DeregisterNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  if (!opening.ok()) co_return std::move(reply);
  const v1::Envelope* env = opening.envelope;
  const std::string& node_id = req.node_id();

  // The tenant is read first and checked against the envelope, before anything is erased.
  const auto node_tenant = node_tenant_of(st, node_id);
  if (!node_tenant) co_return fail(node_not_found());
  if (auto error = ensure_tenant_scope(*node_tenant, env)) co_return fail(std::move(*error));

  // Removed only while it still belongs to the caller: a node re-registered by another tenant
  // in the meantime is not theirs to remove.
  auto still_theirs = [&](const NodeRecord& r) { return r.node.tenant_id() == *node_tenant; };
  // The erase fails when the record is gone or is now held by another tenant. If another tenant
  // holds it, that tenant's scope error is returned; if the record is simply gone, the call goes
  // on to purge and publish as if it had erased it.
  if (!st.control_plane->nodes.erase_if(node_id, still_theirs)) {
    const auto now_tenant = node_tenant_of(st, node_id);
    if (now_tenant) co_return fail(std::move(*ensure_tenant_scope(*now_tenant, env)));
  }
  // The returned purge counts go into the audit detail.
  const std::size_t installs = capability::purge_node_installs(*st.capability, node_id);
  const std::size_t circuits = invocation::purge_node_circuits(*st.invocation, node_id);

  // The event carries the tenant that was read before the erase, because the record no longer
  // exists to be asked.
  publish_membership_event(ctx, "node.removed", node_id, kNodeRemoved, 0, req.reason(),
                           *node_tenant, ctx.clock->now_unix_ms());
  // detail_json replaces text in the reason that is not valid UTF-8, so the audit entry is written
  // even for a malformed reason.
  std::string detail = detail_json(
      {{"reason", req.reason()}, {"removed_circuits", circuits}, {"removed_installs", installs}});
  // The audit entry is keyed by the reply header's request id and recorded under the node's former
  // tenant.
  co_await audit_append(ctx, reply.header().request_id(), *node_tenant, node_id,
                        "node.deregistered", "success", std::move(detail));
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
