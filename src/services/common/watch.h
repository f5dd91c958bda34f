#pragma once
// Forwards one broadcast subscription to a streaming call: the one loop every watch runs.
// Publishers never wait for the watcher: a watcher that falls behind loses what the channel
// overwrote and goes on with the oldest item still held. The subscription ends with the call,
// the moment the client goes.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "runtime/sync/broadcast.h"
#include "services/common/operation.h"

namespace quor::runtime {

// The status a watch returns when its call is over before the channel closes. The call has
// already ended then, so no client ever receives it; only an in-process caller sees it.
inline const Status kWatchEnded{StatusCode::CANCELLED, "watch ended"};

// `keep(const Item&)` decides which items reach the client. Ends with OK when the channel
// closes, with `call_over` when the call is over first (the client went or a write failed).
template <typename Item, typename Keep>
asio::awaitable<Status> forward_broadcast(typename sync::Broadcast<Item>::Receiver receiver,
                                          OperationContext& call, ServerSink<Item>& sink, Keep keep,
                                          Status call_over = kWatchEnded) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // The operator flattens the receiver's variant: an item, Lagged, Closed, or the call's end.
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return call_over;
    if (std::holds_alternative<sync::Lagged>(next)) continue;
    if (std::holds_alternative<sync::Closed>(next)) co_return Status::OK;
    Item& item = std::get<Item>(next);
    if (!keep(std::as_const(item))) continue;
    if (!co_await sink.write(std::move(item))) co_return call_over;
  }
}

}  // namespace quor::runtime
