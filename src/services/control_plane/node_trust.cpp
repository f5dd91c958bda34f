// GetNodeTrust, SetNodeTrust and DeregisterNode.

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "services/capability/capability_state.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

asio::awaitable<Outcome<v1::GetNodeTrustResponse>> handle_get_node_trust(
    const RuntimeContext& ctx, v1::GetNodeTrustRequest req, OperationContext&) {
  RuntimeState& st = *ctx.state;
  const v1::Envelope* env = envelope_of(req);
  v1::GetNodeTrustResponse reply;
  *reply.mutable_header() = response_header_from_envelope(env, kCompleted);
  auto fail = [&reply](v1::Error error) {
    reply.set_current_state(kNodeRemoved);
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  const TenantResult caller = require_envelope_tenant(env);
  if (!caller.ok()) co_return fail(*caller.error);

  // A node of another tenant is reported exactly like a missing one.
  const bool found = st.control_plane->nodes.with_entry_read(req.node_id(), [&](const NodeRecord* r) {
    if (r == nullptr || r->node.tenant_id() != caller.tenant) return false;
    reply.set_trust_level(r->node.trust_level());
    reply.set_current_state(r->node.state());
    reply.set_trust_score(r->trust_score);
    reply.set_healthy_heartbeat_streak(r->healthy_streak);
    reply.set_successful_invocations(r->invocation_successes);
    reply.set_failed_invocations(r->invocation_failures);
    return true;
  });
  if (!found) co_return fail(node_not_found());
  for (auto& circuit : list_node_circuits(st, req.node_id(), false)) {
    *reply.add_circuits() = std::move(circuit);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::SetNodeTrustResponse>> handle_set_node_trust(
    const RuntimeContext& ctx, v1::SetNodeTrustRequest req, OperationContext&) {
  RuntimeState& st = *ctx.state;
  const v1::Envelope* env = envelope_of(req);
  v1::SetNodeTrustResponse reply;
  *reply.mutable_header() = response_header_from_envelope(env, kCompleted);
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  const TenantResult caller = require_envelope_tenant(env);
  if (!caller.ok()) co_return fail(*caller.error);
  const std::int32_t level = req.new_trust_level();
  if (level < 2 || level > 5) {
    co_return fail(error_new(
        "QUOR_INVALID_ARGUMENT",
        "invalid trust_level value: " + std::to_string(level) + "; must be a valid TrustLevel enum",
        false));
  }

  enum class Found { registered, absent, other_tenant };
  std::string node_tenant;
  std::int32_t previous = 0;
  const Found found = st.control_plane->nodes.with_entry(req.node_id(), [&](NodeRecord* r) {
    if (r == nullptr) return Found::absent;
    if (r->node.tenant_id() != caller.tenant) {
      node_tenant = r->node.tenant_id();
      return Found::other_tenant;
    }
    previous = r->node.trust_level();
    r->node.set_trust_level(level);
    // Raising trust promotes a probation or suspect node; a drained or quarantined node stays
    // out of placement until the operator call that put it there is undone.
    const std::int32_t state = r->node.state();
    if (level > 2 && (state == kNodeProbation || state == kNodeSuspect)) {
      r->node.set_state(kNodeHealthy);
    }
    return Found::registered;
  });
  if (found == Found::absent) co_return fail(node_not_found());
  if (found == Found::other_tenant) {
    co_return fail(std::move(*ensure_tenant_scope(node_tenant, env)));
  }
  reply.set_previous_trust_level(previous);
  reply.set_trust_level(level);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::DeregisterNodeResponse>> handle_deregister_node(
    const RuntimeContext& ctx, v1::DeregisterNodeRequest req, OperationContext&) {
  RuntimeState& st = *ctx.state;
  const v1::Envelope* env = envelope_of(req);
  v1::DeregisterNodeResponse reply;
  *reply.mutable_header() = response_header_from_envelope(env, kCompleted);
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };
  const TenantResult caller = require_envelope_tenant(env);
  if (!caller.ok()) co_return fail(*caller.error);
  const std::string& node_id = req.node_id();

  const auto node_tenant = node_tenant_of(st, node_id);
  if (!node_tenant) co_return fail(node_not_found());
  if (auto error = ensure_tenant_scope(*node_tenant, env)) co_return fail(std::move(*error));

  // Removed only while it still belongs to the caller: a node re-registered by another tenant
  // in the meantime is not theirs to remove.
  auto still_theirs = [&](const NodeRecord& r) { return r.node.tenant_id() == *node_tenant; };
  if (!st.control_plane->nodes.erase_if(node_id, still_theirs)) {
    const auto now_tenant = node_tenant_of(st, node_id);
    if (now_tenant) co_return fail(std::move(*ensure_tenant_scope(*now_tenant, env)));
  }
  const std::size_t installs = capability::purge_node_installs(*st.capability, node_id);
  const std::size_t circuits = invocation::purge_node_circuits(*st.invocation, node_id);

  publish_membership_event(ctx, "node.removed", node_id, kNodeRemoved, 0, req.reason(),
                           *node_tenant, ctx.clock->now_unix_ms());
  std::string detail = detail_json(
      {{"reason", req.reason()}, {"removed_circuits", circuits}, {"removed_installs", installs}});
  co_await audit_append(ctx, reply.header().request_id(), *node_tenant, node_id,
                        "node.deregistered", "success", std::move(detail));
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
