#pragma once
// A RuntimeState and context for unit tests, with a clock the test sets.

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "services/service_states.h"
#include "state/runtime_state.h"

namespace quor::testing {

class ManualClock final : public runtime::Clock {
 public:
  explicit ManualClock(std::int64_t now) : now_(now) {}
  std::int64_t now_unix_ms() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }

 private:
  std::atomic<std::int64_t> now_;
};

struct StateFixture {
  explicit StateFixture(runtime::RuntimeConfig config = {}, std::int64_t now = 1'700'000'000'000)
      : clock(std::make_shared<ManualClock>(now)),
        ctx{runtime::kRuntimeVersion, runtime::make_runtime_state(config), clock,
            blocking_pool.get_executor(), background.get_executor(),
            blocking_pool.get_executor()} {}

  // Runs the background work started so far (a dispatched mission, an accepted async
  // invocation) on this thread until none is left. A test that keeps a runtime running between
  // calls points `ctx.runtime_pool` at it instead.
  void run_background() {
    background.restart();
    background.run();
  }

  // Declared first so that they outlive the context that refers to them.
  asio::thread_pool blocking_pool{1};
  asio::io_context background;
  std::shared_ptr<ManualClock> clock;
  runtime::RuntimeContext ctx;
  runtime::RuntimeState& state() { return *ctx.state; }
};

}  // namespace quor::testing
