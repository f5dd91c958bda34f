// WatchMembership: a tenant follows the membership events of its nodes.

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/opening.h"
#include "services/common/watch.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

// The event's tenant: the publisher's record of it, else the tenant of the node it is about.
std::optional<std::string> event_tenant(const RuntimeState& st,
                                        const v1::WatchMembershipResponse& event) {
  // The publisher's record comes first because a node.removed event is published after the node's
  // record is erased, so the fallback lookup would find no tenant for it.
  if (auto tenant = st.membership_event_tenants.get(event.event_id())) return tenant;
  return node_tenant_of(st, event.node_id());
}

}  // namespace

asio::awaitable<Status> handle_watch_membership(
    const RuntimeContext& ctx, v1::WatchMembershipRequest req, OperationContext& call,
    ServerSink<v1::WatchMembershipResponse>& sink) {
  const Opening opening = open_stream(ctx, envelope_of(req), call, Gate::tenant);
  if (!opening.ok()) co_return stream_refusal();
  // The shared pointer keeps the state alive while the stream forwards events.
  std::shared_ptr<RuntimeState> st = ctx.state;
  const auto& types = req.event_types();
  // An event whose tenant cannot be found, or that belongs to another tenant, is dropped; an empty
  // event_types list lets every type through.
  auto keep = [&](const v1::WatchMembershipResponse& event) {
    const auto tenant = event_tenant(*st, event);
    if (!tenant || *tenant != opening.tenant) return false;
    return types.empty() ||
           std::find(types.begin(), types.end(), event.event_type()) != types.end();
  };
  co_return co_await forward_broadcast<v1::WatchMembershipResponse>(st->membership_tx->subscribe(),
                                                                    call, sink, keep);
}

}  // namespace quor::runtime::control_plane
