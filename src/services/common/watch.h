#pragma once
// Forwards one broadcast subscription to a streaming call. Publishers never wait for the
// watcher: a watcher that falls behind loses what the channel overwrote and goes on with the
// oldest item still held. The subscription ends with the call, the moment the client goes.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "runtime/sync/broadcast.h"
#include "services/common/operation.h"

namespace quor::runtime {

// `keep(const Item&)` decides which items reach the client. Ends with OK when the channel
// closes, CANCELLED when the call is over first.
template <typename Item, typename Keep>
asio::awaitable<Status> forward_broadcast(typename sync::Broadcast<Item>::Receiver receiver,
                                                OperationContext& call, ServerSink<Item>& sink,
                                                Keep keep) {
  using namespace asio::experimental::awaitable_operators;
  const Status gone(StatusCode::CANCELLED, "watch ended");
  while (true) {
    // The operator flattens the receiver's variant: an item, Lagged, Closed, or the call's end.
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return gone;
    if (std::holds_alternative<sync::Lagged>(next)) continue;
    if (std::holds_alternative<sync::Closed>(next)) co_return Status::OK;
    Item& item = std::get<Item>(next);
    if (!keep(std::as_const(item))) continue;
    if (!co_await sink.write(std::move(item))) co_return gone;
  }
}

}  // namespace quor::runtime
