/*
 * Implements WatchInvocation on top of the invocation event broadcast. The handler checks
 * existence and tenant against one read of the record, subscribes, and optionally writes a
 * snapshot built from a second read. It then forwards only the events whose invocation id equals
 * the requested one. This continues until the call ends, a write fails, or the receiver returns
 * something other than an event.
 */
#include "services/invocation/invocation_watch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/common/watch.h"
#include "services/invocation/invocation_record.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

v1::WatchInvocationResponse watch_invocation_item(InvocationEvent event) {
  v1::WatchInvocationResponse item;
  item.set_event_id(std::move(event.event_id));
  item.set_invocation_id(std::move(event.invocation_id));
  item.set_event_type(std::move(event.event_type));
  item.set_state(event.state);
  item.set_node_id(std::move(event.node_id));
  // Field 6 carries the record's reason.
  item.set_principal_id(std::move(event.reason));
  item.set_result(std::move(event.result));
  item.set_result_content_type(std::move(event.result_content_type));
  item.set_elapsed_ms(event.elapsed_ms);
  if (event.error) *item.mutable_error() = std::move(*event.error);
  item.set_timestamp_unix_ms(event.timestamp_unix_ms);
  return item;
}

InvocationEvent snapshot_event(const InvocationRecord& record, std::int64_t now_unix_ms) {
  InvocationEvent event;
  event.event_id = new_hyphenated_id("inv_evt");
  event.invocation_id = record.invocation_id;
  event.event_type = "snapshot";
  event.state = record.state;
  event.node_id = record.node_id;
  event.reason = record.reason;
  event.result = record.result;
  event.result_content_type = record.result_content_type;
  event.elapsed_ms = record.elapsed_ms;
  event.error = record.error;
  // The snapshot is stamped with the time of the watch, not with any time stored in the record.
  event.timestamp_unix_ms = now_unix_ms;
  return event;
}

asio::awaitable<Status> handle_watch_invocation(const RuntimeContext& ctx,
                                                v1::WatchInvocationRequest request,
                                                OperationContext& call,
                                                ServerSink<v1::WatchInvocationResponse>& sink) {
  using namespace asio::experimental::awaitable_operators;
  InvocationState& st = *ctx.state->invocation;
  const std::string& id = request.invocation_id();
  const std::optional<InvocationRecord> record = read_invocation(st, id);
  // Both refusals happen before any item is written, and they arrive as stream statuses rather
  // than as error items.
  if (!record) co_return Status(StatusCode::NOT_FOUND, "invocation not found");
  if (ensure_tenant_scope(record->tenant_id, envelope_of(request))) {
    co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
  }

  // Subscribed before the snapshot is read, so nothing published after this point is missed.
  auto receiver = st.events->subscribe();
  if (request.include_current_state()) {
    // Read again after subscribing: a change made between the first read and the subscription
    // would otherwise appear in neither the snapshot nor the stream.
    if (auto current = read_invocation(st, id)) {
      // A client already gone is noticed at the next event's write.
      co_await sink.write(
          watch_invocation_item(snapshot_event(*current, ctx.clock->now_unix_ms())));
    }
  }
  while (true) {
    // Waits for whichever comes first, the next broadcast item or the end of the call.
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    // Lost events are not replayed: a watcher that fell behind ends, as does a closed broadcast.
    if (!std::holds_alternative<InvocationEvent>(next)) co_return Status::OK;
    InvocationEvent& event = std::get<InvocationEvent>(next);
    // Every watcher receives every invocation's events, so events for other invocations are
    // skipped here.
    if (event.invocation_id != id) continue;
    // A failed write ends the stream with the watch-ended status instead of waiting for the next
    // event.
    if (!co_await sink.write(watch_invocation_item(std::move(event)))) co_return kWatchEnded;
  }
}

}  // namespace quor::runtime::invocation
