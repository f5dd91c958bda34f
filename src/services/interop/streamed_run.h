#pragma once
// A streamed execution handed to a detached task: it runs to its end whatever happens to the
// call that started it, and its events reach the call through a bounded channel. A call that
// goes away drops the channel; the run's remaining events are then discarded.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "services/execution/stream_execution.h"

namespace quor::runtime {

struct RuntimeContext;

namespace interop {

class StreamedRun {
 public:
  // Starts the run on the calling coroutine's executor.
  static asio::awaitable<StreamedRun> start(const RuntimeContext& ctx, std::string node_id,
                                            std::string capability, std::string function,
                                            std::string input);
  StreamedRun(StreamedRun&&) noexcept;
  StreamedRun& operator=(StreamedRun&&) noexcept;
  ~StreamedRun();

  // The next event; nothing once the run has ended (after its final event, or without one when
  // the run was cut short).
  asio::awaitable<std::optional<execution::NativeStreamItem>> next();

  struct Events;

 private:
  explicit StreamedRun(std::shared_ptr<Events> events);
  std::shared_ptr<Events> events_;
};

}  // namespace interop
}  // namespace quor::runtime
