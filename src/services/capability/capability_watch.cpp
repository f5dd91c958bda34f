/*
 * Serves a tenant's watch of capability events. The handler opens the stream at the tenant gate,
 * refuses a node filter that belongs to another tenant, subscribes to the event channel, then
 * loops: each round races the next matching event against the call ending.
 * `capability_events_stream_poll` skips lag notices, ends on a closed channel, and hands back only
 * events that `passes` the tenant and filters; `capability_watch_item` converts one into its
 * response.
 */
#include "services/capability/capability_watch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/common/watch.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// The owner is looked up when the event is taken, so an event follows its node's current
// registration; an event without a registered node has no owner and reaches nobody.
bool passes(const CapabilityEventStream& stream, const CapabilityEvent& event) {
  // Checking the empty id first skips the registry lookup for events that name no node.
  if (event.node_id.empty()) return false;
  const auto owner = control_plane::node_tenant_of(*stream.state, event.node_id);
  if (!owner || *owner != stream.tenant_id) return false;
  // An empty node or ability filter matches every node or ability.
  if (!stream.node_filter.empty() && event.node_id != stream.node_filter) return false;
  return stream.ability_filter.empty() || event.ability_name == stream.ability_filter;
}

}  // namespace

asio::awaitable<std::optional<CapabilityEvent>> capability_events_stream_poll(
    CapabilityEventStream& stream) {
  while (true) {
    auto next = co_await stream.receiver.recv();
    // After lagging, the events that were overwritten are lost; the receiver keeps reading from
    // where it now stands.
    if (std::holds_alternative<sync::Lagged>(next)) continue;
    // A closed channel ends the poll with nothing, which the handler turns into an OK end of the
    // watch.
    if (std::holds_alternative<sync::Closed>(next)) co_return std::nullopt;
    CapabilityEvent& event = std::get<CapabilityEvent>(next);
    if (passes(stream, event)) co_return std::move(event);
  }
}

v1::WatchCapabilityEventsResponse capability_watch_item(CapabilityEvent event) {
  v1::WatchCapabilityEventsResponse item;
  item.set_event_id(std::move(event.event_id));
  item.set_event_type(std::move(event.event_type));
  item.set_node_id(std::move(event.node_id));
  item.set_ability_name(std::move(event.ability_name));
  item.set_version(std::move(event.version));
  // The state numbers are sent as signed 32-bit values.
  item.set_state(static_cast<std::int32_t>(event.state));
  item.set_detail(std::move(event.detail));
  item.set_timestamp_unix_ms(event.timestamp_unix_ms);
  item.set_install_id(std::move(event.install_id));
  item.set_previous_state(static_cast<std::int32_t>(event.previous_state));
  return item;
}

asio::awaitable<Status> handle_watch_capability_events(
    const RuntimeContext& ctx, v1::WatchCapabilityEventsRequest request, OperationContext& call,
    ServerSink<v1::WatchCapabilityEventsResponse>& sink) {
  using namespace asio::experimental::awaitable_operators;
  const Opening opening = open_stream(ctx, envelope_of(request), call, Gate::tenant);
  // A refused opening returns the shared stream refusal, not a reason of its own.
  if (!opening.ok()) co_return stream_refusal();
  if (!request.node_id().empty()) {
    // An unregistered node is accepted: it may register later.
    const auto node = with_owned_entry_read(ctx.state->control_plane->nodes, request.node_id(),
                                            opening.tenant, node_record_tenant);
    // Only a node owned by another tenant is refused.
    if (node.other_tenant()) {
      co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
    }
  }

  // The subscription starts here, after the checks, so events sent earlier are never delivered to
  // this watcher.
  CapabilityEventStream stream{opening.tenant, request.node_id(), request.ability_name(), ctx.state,
                               ctx.state->capability->events->subscribe()};
  while (true) {
    // The monostate side means `call.done` finished first, and the pending poll is abandoned.
    auto next = co_await (capability_events_stream_poll(stream) || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    auto& event = std::get<std::optional<CapabilityEvent>>(next);
    if (!event) co_return Status::OK;
    // A failed write ends the watch, since nothing further can reach the client.
    if (!co_await sink.write(capability_watch_item(std::move(*event)))) co_return kWatchEnded;
  }
}

}  // namespace quor::runtime::capability
