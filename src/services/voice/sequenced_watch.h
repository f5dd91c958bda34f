#pragma once
// The loop both voice watches run: replay the retained events after the client's sequence, then
// follow the live channel. Events carry a sequence and a terminal flag; a terminal event ends the
// watch, and a watcher that lags is told where to resume rather than silently losing events.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/common/operation.h"
#include "services/common/watch.h"

namespace quor::runtime::voice {

// The status that ends a watch its caller may not follow.
inline Status watch_permission_denied(std::string message) {
  return Status(StatusCode::PERMISSION_DENIED, std::move(message));
}

// `matches(const Event&)` keeps the live events of the watched object; `newest_sequence()` reads
// the object's newest sequence for the lag status, which reads `lag_text` followed by
// "; resume with from_sequence=<n>". `ended`: the object is already terminal, so only the replay
// is sent.
template <typename Event, typename Matches, typename NewestSequence>
asio::awaitable<Status> replay_then_follow(typename sync::Broadcast<Event>::Receiver receiver,
                                           OperationContext& call, ServerSink<Event>& sink,
                                           std::vector<Event> replay, bool ended,
                                           std::uint64_t from_sequence, Matches matches,
                                           NewestSequence newest_sequence, std::string lag_text) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t last_sequence = from_sequence;
  for (Event& event : replay) {
    last_sequence = std::max(last_sequence, event.sequence());
    const bool terminal = event.terminal();
    if (!co_await sink.write(std::move(event))) co_return kWatchEnded;
    if (terminal) co_return Status::OK;
  }
  if (ended) co_return Status::OK;

  while (true) {
    auto next = co_await (receiver.recv() || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    if (std::holds_alternative<sync::Closed>(next)) co_return Status::OK;
    if (std::holds_alternative<sync::Lagged>(next)) {
      // Events were overwritten before this watcher read them: it resumes from the newest
      // sequence with a new watch.
      const std::uint64_t resume = newest_sequence(last_sequence);
      co_return Status(StatusCode::ABORTED,
                       lag_text + "; resume with from_sequence=" + std::to_string(resume));
    }
    Event& event = std::get<Event>(next);
    if (!matches(std::as_const(event)) || event.sequence() <= last_sequence) continue;
    last_sequence = event.sequence();
    const bool terminal = event.terminal();
    if (!co_await sink.write(std::move(event))) co_return kWatchEnded;
    if (terminal) co_return Status::OK;
  }
}

}  // namespace quor::runtime::voice
