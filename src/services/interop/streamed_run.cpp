#include "services/interop/streamed_run.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// Events buffered between the run and the call.
constexpr std::size_t kEventCapacity = 32;

using Channel =
    asio::experimental::concurrent_channel<void(std::error_code, execution::NativeStreamItem)>;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct StreamedRun::Events {
  explicit Events(const asio::any_io_executor& executor) : channel(executor, kEventCapacity) {}
  Channel channel;
};

namespace {

asio::awaitable<bool> send_event(std::shared_ptr<StreamedRun::Events> events,
                                 execution::NativeStreamItem item) {
  auto [ec] = co_await events->channel.async_send(std::error_code{}, std::move(item), kNoThrow);
  co_return !ec;
}

// Queued behind a run's last event in place of one: closing the channel would drop the events
// still buffered in it, the final one among them.
const std::error_code kRunOver = asio::error::eof;

// Closes the channel of a run unwound before it could queue its end (the runtime stopping): the
// call then reports the run as cut short.
struct CloseUnlessEnded {
  std::shared_ptr<StreamedRun::Events> events;
  bool ended = false;
  ~CloseUnlessEnded() {
    if (!ended) events->channel.close();
  }
};

// Owns copies of everything it uses: it outlives the call.
asio::awaitable<void> execute_task(RuntimeContext ctx, std::shared_ptr<StreamedRun::Events> events,
                                   std::string node_id, std::string capability,
                                   std::string function, std::string input) {
  CloseUnlessEnded closing{events};
  execution::StreamItemSink sink = [events](execution::NativeStreamItem item) {
    return send_event(events, std::move(item));
  };
  co_await execution::execute_native_stream(ctx, std::move(sink), std::move(node_id),
                                            std::move(capability), std::move(function),
                                            std::move(input));
  // Waits for room like any event; refused at once when the call has gone.
  execution::NativeStreamItem none;
  co_await events->channel.async_send(kRunOver, std::move(none), kNoThrow);
  closing.ended = true;
}

}  // namespace

asio::awaitable<StreamedRun> StreamedRun::start(const RuntimeContext& ctx, std::string node_id,
                                                std::string capability, std::string function,
                                                std::string input) {
  const auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<Events>(executor);
  auto task = execute_task(ctx, events, std::move(node_id), std::move(capability),
                           std::move(function), std::move(input));
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return StreamedRun(std::move(events));
}

StreamedRun::StreamedRun(std::shared_ptr<Events> events) : events_(std::move(events)) {}
StreamedRun::StreamedRun(StreamedRun&&) noexcept = default;
StreamedRun& StreamedRun::operator=(StreamedRun&&) noexcept = default;

StreamedRun::~StreamedRun() {
  if (!events_) return;
  // A run still sending is let go: its waiting send fails and later ones are refused.
  events_->channel.cancel();
  events_->channel.close();
}

asio::awaitable<std::optional<execution::NativeStreamItem>> StreamedRun::next() {
  auto [ec, item] = co_await events_->channel.async_receive(kNoThrow);
  if (ec) co_return std::nullopt;
  co_return std::move(item);
}

}  // namespace quor::runtime::interop
