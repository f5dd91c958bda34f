/*
 * Serves WatchEvents. It opens the stream for the caller's tenant and refuses when a named node
 * belongs to another tenant. It then forwards each published event that keep accepts until
 * forward_broadcast ends. pattern_matches and event_type_matches implement the event-type filter
 * that keep applies.
 */
#include "services/observe/event_watch.h"

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/common/watch.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

// Only a trailing '*' is a wildcard: "node.*" matches "node.up" and "node." but not "nodes", and
// "a*b" matches only "a*b".
bool pattern_matches(std::string_view pattern, std::string_view event_type) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') return event_type.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == event_type;
}

}  // namespace

bool event_type_matches(const google::protobuf::RepeatedPtrField<std::string>& patterns,
                        std::string_view event_type) {
  // An empty list lets every type through; otherwise a single matching pattern is enough.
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
  const Opening opening = open_stream(ctx, envelope_of(request), call, Gate::tenant);
  if (!opening.ok()) co_return stream_refusal();
  const std::string& node_filter = request.node_id();
  if (!node_filter.empty()) {
    // An unregistered node id is accepted: the node may register later.
    const auto node = with_owned_entry_read(ctx.state->control_plane->nodes, node_filter,
                                            opening.tenant, node_record_tenant);
    // Checked once at open. A node later registered to another tenant still yields nothing here,
    // because keep compares the tenant before the node.
    if (node.other_tenant()) {
      co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
    }
  }

  // Runs once for each published event. The tenant test comes first, so a node filter can never
  // pull in another tenant's events.
  auto keep = [&](const v1::WatchEventsResponse& event) {
    if (event.tenant_id() != opening.tenant) return false;
    if (!node_filter.empty() && event.node_id() != node_filter) return false;
    return event_type_matches(request.event_types(), event.event_type());
  };
  // Ends with OK also when the call is over first, as this watch always has; no client sees
  // that status, only in-process callers.
  co_return co_await forward_broadcast<v1::WatchEventsResponse>(ctx.state->event_tx->subscribe(),
                                                                call, sink, keep, Status::OK);
}

}  // namespace quor::runtime::observe
