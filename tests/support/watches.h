#pragma once
// Reading what the runtime streams or publishes, in-process: a sink that collects the items of a
// streaming operation, a runner that opens a watch, publishes while it is open and ends it as a
// departing client would, and the items a broadcast receiver holds.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/common/operation.h"

namespace quor::testing {

// Keeps every item written; `on_write`, when set, runs after each write and may suspend (a slow
// client) or end the call.
template <typename Item>
class CollectingSink final : public runtime::ServerSink<Item> {
 public:
  asio::awaitable<bool> write(Item item) override {
    items.push_back(std::move(item));
    if (on_write) co_await on_write(items.back());
    co_return true;
  }
  std::vector<Item> items;
  std::function<asio::awaitable<void>(const Item&)> on_write;
};

// Runs a watch on one thread: once it has subscribed to `channel`, calls `publish()`, then lets
// it run until the sink holds `expected` items, or the last of them is the one `last` accepts
// (or the watch ends by itself), and ends the call as a departing client would. Returns the
// watch's status.
template <typename Item, typename Channel, typename Watch, typename Publish>
runtime::Status run_watch(Channel& channel, CollectingSink<Item>& sink, Watch watch,
                          Publish publish, std::size_t expected,
                          std::function<bool(const Item&)> last = nullptr) {
  auto finished = [&] {
    if (last) return !sink.items.empty() && last(sink.items.back());
    return sink.items.size() >= expected;
  };
  asio::io_context io;
  runtime::OperationContext call;
  std::optional<runtime::Status> status;
  const std::size_t before = channel.receiver_count();
  asio::co_spawn(io, watch(call, sink), [&](std::exception_ptr e, runtime::Status s) {
    if (e) std::rethrow_exception(e);
    status = std::move(s);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto yield = [&] { return asio::post(io, asio::use_awaitable); };
        for (int i = 0; i < 1000 && !status && channel.receiver_count() == before; ++i) {
          co_await yield();
        }
        if (status) co_return;
        publish();
        for (int i = 0; i < 100000 && !status && !finished(); ++i) {
          co_await yield();
        }
        call.done.cancel();
      },
      asio::detached);
  io.run();
  return status.value_or(runtime::Status(runtime::StatusCode::INTERNAL, "watch did not end"));
}

// Everything a broadcast receiver holds right now, taken off it.
template <typename T>
std::vector<T> take_pending(typename runtime::sync::Broadcast<T>::Receiver& receiver) {
  std::vector<T> out;
  while (auto next = receiver.try_recv()) {
    if (auto* item = std::get_if<T>(&*next)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace quor::testing
