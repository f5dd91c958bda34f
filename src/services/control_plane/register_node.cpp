// RegisterNode: creates or replaces a node's record, starting it in probation.

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "services/capability/capability_state.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/agent_card.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/identity/node_keys.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

NodeRecord build_record(const v1::RegisterNodeRequest& req, const std::string& tenant,
                        std::int64_t now) {
  NodeRecord record;
  v1::NodeDescriptor& n = record.node;
  n.set_node_id(req.node_id());
  n.set_tenant_id(tenant);
  n.set_display_name(req.display_name().empty() ? req.node_id() : req.display_name());
  n.set_state(kNodeProbation);
  n.set_trust_level(2);
  *n.mutable_abilities() = req.abilities();
  *n.mutable_functions() = req.functions();
  *n.mutable_labels() = req.labels();
  if (req.has_resources()) *n.mutable_resources() = req.resources();
  n.set_registered_at_unix_ms(now);
  n.set_last_heartbeat_unix_ms(now);
  n.set_last_seen_unix_ms(now);
  n.set_owner_id(req.owner_id());
  n.set_device_group(req.device_group());
  if (req.has_device()) *n.mutable_device() = req.device();
  if (auto card = derive_agent_card(req)) *n.mutable_a2a_card() = std::move(*card);
  n.set_online(true);
  record.cert_fingerprint = req.cert_fingerprint();
  return record;
}

}  // namespace

asio::awaitable<Outcome<v1::RegisterNodeResponse>> handle_register_node(const RuntimeContext& ctx,
                                                                        v1::RegisterNodeRequest req,
                                                                        OperationContext& call) {
  if (req.node_id().empty()) {
    co_return Status(StatusCode::INVALID_ARGUMENT, "node_id is required");
  }
  RuntimeState& st = *ctx.state;
  const std::int64_t now = ctx.clock->now_unix_ms();
  v1::RegisterNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  reply.set_heartbeat_interval_ms(st.config.node_heartbeat_interval_ms);
  // A refused registration assigns no state and no trust beside its error.
  auto refused = [&reply] {
    reply.set_assigned_state(kNodeRemoved);
    reply.set_assigned_trust(0);
    return std::move(reply);
  };
  auto fail = [&](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return refused();
  };

  if (!opening.ok()) co_return refused();
  const std::string& tenant = opening.tenant;
  const std::string& node_id = req.node_id();

  const auto existing_tenant = node_tenant_of(st, node_id);
  if (existing_tenant && *existing_tenant != tenant) co_return fail(error_tenant_scope());
  if (existing_tenant) {
    capability::purge_node_installs(*st.capability, node_id);
    invocation::purge_node_circuits(*st.invocation, node_id);
  }

  // The tenant is checked again in the same step as the store, so that a node id taken over by
  // another tenant meanwhile is never overwritten.
  NodeRecord record = build_record(req, tenant, now);
  const bool stored = st.control_plane->nodes.with_entry_or_insert(
      node_id, [] { return NodeRecord{}; },
      [&](NodeRecord& slot) {
        if (!slot.node.node_id().empty() && slot.node.tenant_id() != tenant) return false;
        slot = std::move(record);
        return true;
      });
  if (!stored) co_return fail(error_tenant_scope());

  identity::register_node_key(st, req, now);

  publish_membership_event(ctx, "node.joined", node_id, kNodeProbation, 2, "node registered",
                           tenant, now);
  std::string detail = detail_json({{"device_group", req.device_group()}});
  co_await audit_append(ctx, reply.header().request_id(), tenant, node_id, "node.registered",
                        "success", std::move(detail));
  publish_state_change(ctx, "node", "node.registered", node_id,
                       "Node registered and placed in probation", {{"tenant_id", tenant}});

  reply.set_assigned_state(kNodeProbation);
  reply.set_assigned_trust(2);
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
