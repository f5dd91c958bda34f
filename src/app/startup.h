#pragma once
// The server body: start-up in a fixed order, serving until ctrl-c, then shutdown.

#include <asio.hpp>
#include <optional>

#include "runtime/run_error.h"
#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::app {

struct RunOutcome {
  int exit_status = 0;
  // Printed by the process entry as "Error: ..." (exit status 1).
  std::optional<RunError> error;
};

// `runtime_pool` is the runtime's worker pool (the coroutine itself runs on a strand over it);
// `blocking` is the pool for file work that must not run on the runtime's workers; `compute`
// the pool for long computation, below the workers' priority;
// `stop_requested` is cancelled by the first stop signal. A stop requested before the server
// serves ends start-up with exit status 0: at once when nothing has started yet, else through
// the shutdown steps of the background tasks and the audit log.
asio::awaitable<RunOutcome> run_server(asio::io_context::executor_type runtime_pool,
                                       asio::any_io_executor blocking,
                                       asio::any_io_executor compute,
                                       sync::ShutdownToken stop_requested);

}  // namespace quor::runtime::app
