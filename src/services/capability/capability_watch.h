#pragma once
// WatchCapabilityEvents: a tenant follows the install changes of its nodes as they are
// announced, optionally only those of one node or one capability. No history: a watch sees what
// is published while it is subscribed, and one that falls behind skips what the channel
// overwrote without being told.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "quor/v1/capability.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;
struct RuntimeState;

namespace capability {

// One watch: who watches, its filters (empty for any) and its subscription.
struct CapabilityEventStream {
  std::string tenant_id;
  std::string node_filter;
  std::string ability_filter;
  std::shared_ptr<const RuntimeState> state;
  sync::Broadcast<CapabilityEvent>::Receiver receiver;
};

// The next event whose node is registered, now, under the watcher's tenant and that matches the
// filters; nothing once the channel is closed. Waits while there is none.
asio::awaitable<std::optional<CapabilityEvent>> capability_events_stream_poll(
    CapabilityEventStream& stream);

// The stream item of an event.
v1::WatchCapabilityEventsResponse capability_watch_item(CapabilityEvent event);

// Refuses before any item with UNAUTHENTICATED "tenant_id is required in envelope" for a missing
// or invalid tenant, and with PERMISSION_DENIED "resource tenant scope mismatch" when the node
// filter names another tenant's node (an unregistered node is accepted). Ends with OK when the
// channel closes.
asio::awaitable<Status> handle_watch_capability_events(
    const RuntimeContext& ctx, v1::WatchCapabilityEventsRequest request, OperationContext& call,
    ServerSink<v1::WatchCapabilityEventsResponse>& sink);

}  // namespace capability
}  // namespace quor::runtime
