/*
 * Thin wrappers over the event broadcast and the completion notifier held in InvocationState. A
 * waiter reads completion_generation before checking a record and passes it to
 * wait_for_completion. A completion notified between the check and the wait then still wakes it.
 * The wait races the notifier against a timer and ends on whichever finishes first.
 */
#include "services/invocation/invocation_events.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"

namespace quor::runtime::invocation {

void publish_invocation_event(InvocationState& state, InvocationEvent event) {
  event.event_id = new_hyphenated_id("inv_evt");
  state.events->send(std::move(event));
}

void notify_completion(InvocationState& state) { state.completions->notify_all(); }

std::uint64_t completion_generation(const InvocationState& state) {
  return state.completions->generation();
}

asio::awaitable<void> wait_for_completion(const InvocationState& state, std::uint64_t seen,
                                          std::chrono::milliseconds at_most) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, at_most);
  co_await (state.completions->wait(seen) || timer.async_wait(asio::use_awaitable));
}

}  // namespace quor::runtime::invocation
