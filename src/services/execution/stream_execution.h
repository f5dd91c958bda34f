#pragma once
// The streamed counterpart of the interop execution wrapper: governed the same way, but a
// command's stdout reaches the caller line by line while the child writes it, followed by one
// final item with the whole outcome. Executions without a command run in one piece and deliver
// only the final item.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quor/v1/common.pb.h"
#include "services/execution/governed_execution.h"

namespace quor::runtime {

struct RuntimeContext;

namespace sync {
template <typename T>
class BoundedChannel;
}  // namespace sync

namespace execution {

struct NativeStreamItem {
  std::string data;
  std::optional<v1::Error> error;
  std::int64_t elapsed_ms = 0;
  // 4 running (a line), 5 completed or 6 failed (the final item).
  std::uint32_t state = 4;
  // Set on exactly one item of a run, the last one.
  bool final = false;
};

// Receives one item once the previous call has completed; a sink that suspends holds back the
// reading of the child's output (the wait counts against the stream time limit). Returns false
// when the receiver has gone: the run then goes on and its items are dropped.
using StreamItemSink = std::function<asio::awaitable<bool>(NativeStreamItem item)>;

// A sink that sends every item into `channel`, waiting while it is full; once the channel is
// closed, items are dropped. The channel must outlive the run.
StreamItemSink send_items_to(sync::BoundedChannel<NativeStreamItem>& channel);

// Runs one execution and delivers it through `sink`: line items (data = one line of stdout with
// its line feed, elapsed since the child started, state 4), then the final item (the outcome,
// elapsed since the call started). A refused call delivers a single failed final item with
// elapsed 0 and leaves no record. The command's time limit is the binding's stream limit and
// covers the whole run, the wait for the child's exit included. Completes after the final item
// was handed over, the record updated, the circuit counted and the audit entry appended. When
// the caller asked the circuit breaker, a run the rate limit refuses counts a circuit failure,
// so that a call the breaker admitted always reports its end.
asio::awaitable<void> execute_native_stream(const RuntimeContext& ctx, StreamItemSink sink,
                                            std::string node_id, std::string capability,
                                            std::string function, std::string input,
                                            CircuitAdmission circuit = CircuitAdmission::by_run);

}  // namespace execution
}  // namespace quor::runtime
