#pragma once
// WatchEvents: live runtime events of the caller's tenant, filtered by node and type patterns.

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

#include <asio.hpp>
#include <string_view>

#include "quor/v1/observe.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

// True when no pattern is given or one matches: "" and "*" match everything, "prefix*" matches
// types that begin with "prefix", any other pattern only the equal type. Case-sensitive.
bool event_type_matches(const google::protobuf::RepeatedPtrField<std::string>& patterns,
                        std::string_view event_type);

// Subscribes when the call opens (no replay) and forwards until the channel closes or the call
// ends. A watcher that falls behind loses the overwritten events silently; the publisher never
// waits for it.
asio::awaitable<Status> handle_watch_events(const RuntimeContext& ctx,
                                                  v1::WatchEventsRequest request,
                                                  OperationContext& call,
                                                  ServerSink<v1::WatchEventsResponse>& sink);

}  // namespace quor::runtime::observe
