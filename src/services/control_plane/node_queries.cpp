// ListNodes, GetNode and ResolveNode: read-only views of local and federated nodes.

#include <algorithm>
#include <unordered_set>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/control_plane/placement.h"
#include "services/federation/federation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

// Every filter must pass. An empty state or trust list and an empty owner or device group match
// anything, and each requested label must be present on the node with an equal value, while extra
// labels on the node are ignored.
bool passes_filters(const v1::NodeDescriptor& n, const v1::ListNodesRequest& req,
                    const std::string& tenant) {
  auto holds = [](const auto& list, std::int32_t v) {
    return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  // The tenant is checked first, so a node of another tenant is never listed, whatever the other
  // filters say.
  if (n.tenant_id() != tenant) return false;
  if (!holds(req.filter_states(), n.state())) return false;
  if (!holds(req.filter_trust(), n.trust_level())) return false;
  if (!req.owner_id().empty() && req.owner_id() != n.owner_id()) return false;
  if (!req.device_group().empty() && req.device_group() != n.device_group()) return false;
  for (const auto& [key, value] : req.filter_labels()) {
    const auto it = n.labels().find(key);
    if (it == n.labels().end() || it->second != value) return false;
  }
  return true;
}

// Marks a federated descriptor with where it comes from; `overwrite` decides whether labels the
// member already set are replaced.
void add_federation_labels(v1::NodeDescriptor& n, const v1::FederatedNodeEntry& entry,
                           bool overwrite) {
  auto& labels = *n.mutable_labels();
  // With overwrite, put replaces an existing value; without it, insert leaves a label the member
  // already set untouched.
  auto put = [&](const char* key, const std::string& value) {
    if (overwrite) {
      labels[key] = value;
    } else {
      labels.insert({key, value});
    }
  };
  put("quor.federation.source", "federated");
  // The runtime id and label are only added when the entry carries them; the source label is
  // always written.
  if (!entry.owner_runtime_id().empty()) {
    put("quor.federation.runtime_id", entry.owner_runtime_id());
  }
  if (!entry.owner_runtime_label().empty()) {
    put("quor.federation.runtime_label", entry.owner_runtime_label());
  }
}

}  // namespace

asio::awaitable<Outcome<v1::ListNodesResponse>> handle_list_nodes(const RuntimeContext& ctx,
                                                                  v1::ListNodesRequest req,
                                                                  OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::ListNodesResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& tenant = opening.tenant;
  // A limit of zero or below means no limit; with a limit of 2, only the first two matching nodes
  // are added and the rest of the walk skips.
  const std::size_t limit = req.limit() > 0 ? static_cast<std::size_t>(req.limit()) : 0;
  auto full = [&] { return limit > 0 && static_cast<std::size_t>(reply.nodes_size()) >= limit; };

  // Local ids are remembered only when there are federated entries they could shadow.
  const bool any_federated = !st.federation->federated_nodes.empty();
  // A federated entry whose id matches a listed local node is skipped, so the local record is the
  // one that shows.
  std::unordered_set<std::string> listed;
  // Walks cannot stop early; once the limit is reached the rest of the walk only skips.
  st.control_plane->nodes.for_each_read([&](const std::string& id, const NodeRecord& r) {
    if (full() || !passes_filters(r.node, req, tenant)) return;
    *reply.add_nodes() = r.node;
    if (any_federated) listed.insert(id);
  });
  // The federated walk is skipped entirely once the local nodes have filled the limit.
  if (any_federated && !full()) {
    st.federation->federated_nodes.for_each_read(
        [&](const std::string& id, const v1::FederatedNodeEntry& e) {
          if (full() || listed.contains(id) || !passes_filters(e.node(), req, tenant)) return;
          v1::NodeDescriptor* n = reply.add_nodes();
          *n = e.node();
          // Listing keeps labels that the member set, whereas GetNode overwrites them.
          add_federation_labels(*n, e, false);
        });
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetNodeResponse>> handle_get_node(const RuntimeContext& ctx,
                                                              v1::GetNodeRequest req,
                                                              OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GetNodeResponse reply;
  // No gate: the scope check against the node's tenant refuses a caller without a tenant.
  const v1::Envelope* env = open_call(ctx, req, call, reply, Gate::none).envelope;
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return std::move(reply);
  };

  // The local registry is searched first, and the federated map is only consulted when no local
  // record has this id.
  if (auto local = st.control_plane->nodes.get(req.node_id())) {
    if (auto error = ensure_tenant_scope(local->node.tenant_id(), env)) {
      co_return fail(std::move(*error));
    }
    *reply.mutable_node() = std::move(local->node);
    co_return std::move(reply);
  }
  if (auto federated = st.federation->federated_nodes.get(req.node_id())) {
    if (auto error = ensure_tenant_scope(federated->node().tenant_id(), env)) {
      co_return fail(std::move(*error));
    }
    v1::NodeDescriptor* n = reply.mutable_node();
    *n = federated->node();
    add_federation_labels(*n, *federated, true);
    co_return std::move(reply);
  }
  co_return fail(node_not_found());
}

asio::awaitable<Outcome<v1::ResolveNodeResponse>> handle_resolve_node(const RuntimeContext& ctx,
                                                                      v1::ResolveNodeRequest req,
                                                                      OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::ResolveNodeResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const v1::Envelope* env = opening.envelope;

  PlacementRequest placement;
  placement.tenant_id = opening.tenant;
  placement.ability_name = req.ability_name();
  placement.function_name = req.function_name();
  placement.required_tags.assign(req.required_tags().begin(), req.required_tags().end());
  // A minimum trust of 0 is treated as unset and becomes 2.
  placement.min_trust_level = req.min_trust_level() == 0 ? 2 : req.min_trust_level();
  // The strategy comes from the envelope's priority, or 3 when there is no envelope.
  placement.strategy = env != nullptr ? env->priority() : 3;

  auto chosen = select_node(st, placement);
  if (!chosen) {
    *reply.mutable_error() = error_new("QUOR_NO_NODE_AVAILABLE", "no node matched request", true);
    co_return std::move(reply);
  }
  reply.set_node_id(chosen->node_id);
  *reply.mutable_node() = std::move(chosen->node);
  reply.set_reason(std::move(chosen->scheduling_reason));
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
