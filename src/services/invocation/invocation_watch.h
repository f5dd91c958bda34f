#pragma once
// WatchInvocation: a client follows one invocation of its tenant through the invocation event
// broadcast, optionally starting with a snapshot of the record as it stands.

#include <asio/awaitable.hpp>

#include "quor/v1/invoke.pb.h"
#include "services/common/operation.h"
#include "services/invocation/invocation_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The stream item of an event, field for field.
v1::WatchInvocationResponse watch_invocation_item(InvocationEvent event);

// The "snapshot" event of a record, made for one watcher and never broadcast.
InvocationEvent snapshot_event(const InvocationRecord& record, std::int64_t now_unix_ms);

// The id is an invocation id (request ids are not resolved). Refuses before any item with
// NOT_FOUND "invocation not found" or PERMISSION_DENIED "resource tenant scope mismatch". Then
// sends every event of that invocation published after the subscription; a terminal event does
// not end the stream. Ends normally when the watcher falls behind the broadcast's backlog or
// the broadcast closes.
asio::awaitable<Status> handle_watch_invocation(const RuntimeContext& ctx,
                                                v1::WatchInvocationRequest request,
                                                OperationContext& call,
                                                ServerSink<v1::WatchInvocationResponse>& sink);

}  // namespace invocation
}  // namespace quor::runtime
