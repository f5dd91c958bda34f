#pragma once
// The invocation event broadcast and the completion notifier.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "services/invocation/invocation_state.h"

namespace quor::runtime::invocation {

// Sends `event` with a fresh "inv_evt" id; dropped when nobody watches.
void publish_invocation_event(InvocationState& state, InvocationEvent event);

// Wakes every task waiting for some invocation to finish.
void notify_completion(InvocationState& state);

// The notifier's generation: read it before checking a record, then wait with it.
std::uint64_t completion_generation(const InvocationState& state);

// Returns after a completion since `seen`, or after `at_most`, whichever comes first.
asio::awaitable<void> wait_for_completion(const InvocationState& state, std::uint64_t seen,
                                          std::chrono::milliseconds at_most);

}  // namespace quor::runtime::invocation
