// GetDeviceOverview and ListDeviceOverviews: device-centred views for dashboards.

#include <algorithm>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "services/invocation/invocation_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

// Per-node tallies that count_by_node fills for the listed nodes.
struct NodeCounts {
  std::int32_t installs = 0;
  std::int32_t active_installs = 0;
  std::int32_t running_invocations = 0;
  std::int32_t open_streams = 0;
  std::vector<std::string> ability_names;
};

// One walk of each registry for all the listed nodes, instead of walks per node.
std::unordered_map<std::string, NodeCounts> count_by_node(
    const RuntimeState& st, std::unordered_map<std::string, NodeCounts> nodes) {
  // Every install of a listed node counts toward `installs`, but only activated ones count toward
  // `active_installs`. Ability names are appended in walk order, and duplicates are kept.
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    const auto it = nodes.find(i.node_id);
    if (it == nodes.end()) return;
    ++it->second.installs;
    if (i.state == kInstallActivated) ++it->second.active_installs;
    it->second.ability_names.push_back(i.ability_name);
  });
  // Only invocations in the running state are counted.
  st.invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    const auto it = nodes.find(r.node_id);
    if (it != nodes.end() && r.state == kInvocationRunning) ++it->second.running_invocations;
  });
  // Streams are matched by the state text "open"; sessions in any other state are not counted.
  st.stream->streams.for_each_read([&](const std::string&, const StreamSession& s) {
    const auto it = nodes.find(s.node_id);
    if (it != nodes.end() && s.state == "open") ++it->second.open_streams;
  });
  // A listed node with no entries in any registry keeps all of its counts at zero.
  return nodes;
}

}  // namespace

asio::awaitable<Outcome<v1::GetDeviceOverviewResponse>> handle_get_device_overview(
    const RuntimeContext& ctx, v1::GetDeviceOverviewRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GetDeviceOverviewResponse reply;
  // No gate: a missing node is reported first, then the scope check against its tenant.
  const v1::Envelope* env = open_call(ctx, req, call, reply, Gate::none).envelope;
  auto record = st.control_plane->nodes.get(req.node_id());
  if (!record) {
    *reply.mutable_error() = node_not_found();
    // An unknown node is reported before any tenant check, so the error does not depend on the
    // caller's tenant.
    co_return std::move(reply);
  }
  // Fails as well when the caller's envelope has no tenant, because an empty caller tenant never
  // matches.
  if (auto error = ensure_tenant_scope(record->node.tenant_id(), env)) {
    *reply.mutable_error() = std::move(*error);
    co_return std::move(reply);
  }

  // Walks every install and keeps those on this node, in the registry's walk order.
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.node_id != req.node_id()) return;
    v1::CapabilityInstallSummary* c = reply.add_installs();
    c->set_install_id(i.install_id);
    c->set_ability_name(i.ability_name);
    c->set_version(i.version);
    c->set_state(static_cast<std::int32_t>(i.state));
    c->mutable_tags()->Add(i.tags.begin(), i.tags.end());
    c->mutable_function_names()->Add(i.function_names.begin(), i.function_names.end());
    c->set_installed_at_unix_ms(i.installed_at_unix_ms);
    c->set_activated_at_unix_ms(i.activated_at_unix_ms);
  });
  // active_calls and active_streams are set only when the node has reported resources; otherwise
  // they keep their defaults.
  if (record->node.has_resources()) {
    const v1::ResourceSnapshot& r = record->node.resources();
    *reply.mutable_resources() = r;
    reply.set_active_calls(r.active_calls());
    reply.set_active_streams(r.active_streams());
  }
  *reply.mutable_node() = std::move(record->node);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::ListDeviceOverviewsResponse>> handle_list_device_overviews(
    const RuntimeContext& ctx, v1::ListDeviceOverviewsRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::ListDeviceOverviewsResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  // A zero or negative limit means no limit.
  const std::size_t limit = req.limit() > 0 ? static_cast<std::size_t>(req.limit()) : 0;
  const auto& states = req.filter_states();

  std::vector<v1::NodeDescriptor> taken;
  st.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& r) {
    const auto& n = r.node;
    // Once the limit is reached the rest of the walk is skipped, so which nodes are listed depends
    // on walk order.
    if (limit > 0 && taken.size() >= limit) return;
    if (n.tenant_id() != opening.tenant) return;
    if (!req.owner_id().empty() && req.owner_id() != n.owner_id()) return;
    if (!req.device_group().empty() && req.device_group() != n.device_group()) return;
    // An empty state filter admits every state; otherwise the node's state must be one of those
    // listed.
    if (!states.empty() && std::find(states.begin(), states.end(), n.state()) == states.end()) {
      return;
    }
    // The descriptor is copied out, so the counting walks below run after this registry walk has
    // finished.
    taken.push_back(n);
  });

  std::unordered_map<std::string, NodeCounts> wanted;
  // emplace keeps only the first entry for a repeated node id.
  for (const auto& n : taken) wanted.emplace(n.node_id(), NodeCounts{});
  auto counts = count_by_node(st, std::move(wanted));
  for (auto& n : taken) {
    // Every taken id was emplaced into `wanted`, so operator[] finds an existing entry here.
    NodeCounts& c = counts[n.node_id()];
    v1::DeviceOverview* o = reply.add_overviews();
    o->set_total_installs(c.installs);
    o->set_active_installs(c.active_installs);
    o->set_running_invocations(c.running_invocations);
    o->set_open_streams(c.open_streams);
    // The names are moved because each node's counts are read only once.
    o->mutable_ability_names()->Add(std::make_move_iterator(c.ability_names.begin()),
                                    std::make_move_iterator(c.ability_names.end()));
    *o->mutable_node() = std::move(n);
  }
  co_return std::move(reply);
}

}  // namespace quor::runtime::control_plane
