#include "services/observe/event_watch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "runtime/clock.h"
#include "runtime/sync/broadcast.h"
#include "runtime/ids.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

bool pattern_matches(std::string_view pattern, std::string_view event_type) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') return event_type.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == event_type;
}

}  // namespace

bool event_type_matches(const google::protobuf::RepeatedPtrField<std::string>& patterns,
                        std::string_view event_type) {
  if (patterns.empty()) return true;
  for (const std::string& pattern : patterns) {
    if (pattern_matches(pattern, event_type)) return true;
  }
  return false;
}

asio::awaitable<Status> handle_watch_events(const RuntimeContext& ctx,
                                                  v1::WatchEventsRequest request,
                                                  OperationContext& call,
                                                  ServerSink<v1::WatchEventsResponse>& sink) {
  using namespace asio::experimental::awaitable_operators;
  const v1::Envelope* envelope = envelope_of(request);
  const TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) {
    co_return Status(StatusCode::UNAUTHENTICATED, "tenant_id is required in envelope");
  }
  const std::string& node_filter = request.node_id();
  if (!node_filter.empty()) {
    const bool foreign = ctx.state->control_plane->nodes.with_entry_read(node_filter, [&](const NodeRecord* r) {
      return r != nullptr && r->node.tenant_id() != tenant.tenant;
    });
    if (foreign) {
      co_return Status(StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch");
    }
  }

  // The receiver is dropped when this coroutine ends, which frees the subscription at once.
  auto receiver = ctx.state->event_tx->subscribe();
  while (true) {
    // The operator flattens the receive result: event, Lagged, Closed, or monostate when the
    // call ended first.
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next) ||
        std::holds_alternative<sync::Closed>(next)) {
      co_return Status::OK;
    }
    auto* event = std::get_if<v1::WatchEventsResponse>(&next);
    if (event == nullptr) continue;  // lagged: the missed events are gone
    if (event->tenant_id() != tenant.tenant) continue;
    if (!node_filter.empty() && event->node_id() != node_filter) continue;
    if (!event_type_matches(request.event_types(), event->event_type())) continue;
    if (!co_await sink.write(std::move(*event))) co_return Status::OK;
  }
}

}  // namespace quor::runtime::observe
