#pragma once
// The loop of the two followers of a session (ResumeStream for frames, WatchStreamEvents for
// events): the kept items first, then live items of the session from one broadcast
// subscription, each forwarded once and in increasing sequence, until an item that ends the
// stream. A follower that lags loses what the channel overwrote and goes on; one whose session the
// sweep removes ends as a new call for it would.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "runtime/sync/shutdown_token.h"
#include "services/common/operation.h"
#include "services/common/watch.h"

namespace quor::runtime::stream {

// What a call for a session that is not (or no longer) there ends with.
inline const Status kStreamNotFound{StatusCode::NOT_FOUND, "stream not found"};

namespace detail {

template <typename Item>
asio::awaitable<Status> follow_items(std::vector<Item> kept, bool closed,
                                     typename sync::Broadcast<Item>::Receiver receiver,
                                     std::string session_id, std::uint64_t last_sent,
                                     bool (*ends)(const Item&), OperationContext& call,
                                     ServerSink<Item>& sink) {
  using namespace asio::experimental::awaitable_operators;
  for (Item& item : kept) {
    last_sent = std::max(last_sent, item.sequence());
    const bool last = ends(item);
    if (!co_await sink.write(std::move(item))) co_return kWatchEnded;
    if (last) co_return Status::OK;
  }
  // A session that was closed when the follower came gets its kept items only.
  if (closed) co_return Status::OK;
  while (true) {
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    if (std::holds_alternative<sync::Closed>(next)) co_return Status::OK;
    if (std::holds_alternative<sync::Lagged>(next)) continue;
    Item& item = std::get<Item>(next);
    if (item.session_id() != session_id || item.sequence() <= last_sent) continue;
    last_sent = item.sequence();
    const bool last = ends(item);
    if (!co_await sink.write(std::move(item))) co_return kWatchEnded;
    if (last) co_return Status::OK;
  }
}

}  // namespace detail

// `Item` has session_id() and sequence(); `ends(item)` says whether the stream ends after it.
// `last_sent` is the sequence at or below which live items are not forwarded; `removed` is the
// session's token that the sweep cancels when it removes the session. Returns OK when the stream
// ends, kWatchEnded once the client has gone, or kStreamNotFound once the session was removed:
// the follower then lets go of its subscription and of what it had yet to send.
template <typename Item>
asio::awaitable<Status> follow_session(std::vector<Item> kept, bool closed,
                                       typename sync::Broadcast<Item>::Receiver receiver,
                                       std::string session_id, std::uint64_t last_sent,
                                       bool (*ends)(const Item&), sync::ShutdownToken removed,
                                       OperationContext& call, ServerSink<Item>& sink) {
  using namespace asio::experimental::awaitable_operators;
  // One race for the follower's whole life rather than one per item: the removal cancels
  // whatever the follower waits on, a new item or the client's room for the next write.
  auto following = detail::follow_items<Item>(std::move(kept), closed, std::move(receiver),
                                              std::move(session_id), last_sent, ends, call, sink);
  auto ended = co_await (std::move(following) || removed.wait());
  if (ended.index() == 1) co_return kStreamNotFound;
  co_return std::get<0>(std::move(ended));
}

}  // namespace quor::runtime::stream
