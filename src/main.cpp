// quor_runtime: the console gRPC server. Reads only its environment; runs the server body on
// the runtime pool until ctrl-c or SIGTERM.

#include <malloc.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "app/stop_signals.h"
#include "runtime/blocking_pool.h"
#include "runtime/heap_release.h"

namespace {

// Stops the blocking pool and waits for the file work still running, for at most `limit`.
bool stop_within(quor::runtime::BlockingPool& pool, std::chrono::seconds limit) {
  pool.stop();
  std::promise<void> joined;
  auto done = joined.get_future();
  std::thread joiner([&pool, joined = std::move(joined)]() mutable {
    pool.join();
    joined.set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

// Prints a failed run's error; the process's exit status.
int report(const quor::runtime::app::RunOutcome& outcome) {
  if (outcome.error) {
    std::fputs(quor::runtime::format_run_error(*outcome.error).c_str(), stderr);
  }
  return outcome.exit_status;
}

// The loader runs this before the shared libraries' initialisers, the earliest moment the
// program's own code can act: a stop signal from here on is held until `main` takes it.
void quor_block_stop_signals_at_load(int, char**, char**) {
  quor::runtime::app::block_stop_signals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*quor_stop_signals_at_load)(int, char**,
                                                char**) = &quor_block_stop_signals_at_load;

}  // namespace

int main() {
  // Before anything else: a stop signal at any later moment is an orderly stop.
  const quor::runtime::app::StopSignals stop_signals;
  // Writes to a peer that went away must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Bulk transfers free and allocate frame buffers all the time. With glibc's sliding defaults
  // that memory goes back to the kernel and is faulted in again, each time shooting down TLB
  // entries on every core; fixed thresholds keep it for the next frames. A heap still shrinks
  // once more than the trim threshold lies free at its top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Sweeps ask for freed memory to go back; this thread does it, off the call
  // workers. It outlives every thread that asks, and ends before the process does.
  quor::runtime::HeapReleaser heap_releaser({}, quor::runtime::process_heap_probe(),
                                            quor::runtime::process_heap_release(),
                                            quor::runtime::process_heap_trim());

  quor::runtime::app::RunOutcome outcome;
  {
    const quor::runtime::HeapReleaseRoute heap_release_route(heap_releaser);
    asio::io_context io;
    quor::runtime::BlockingPool blocking(quor::runtime::kMaxBlockingThreads);
    // Long computation gets at most a thread per core at the lowest priority (nice 19): with
    // every core busy encoding, a cheap call still takes a core the moment it arrives.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    quor::runtime::BlockingPool compute(workers, std::chrono::seconds(10), 19);
    std::promise<quor::runtime::app::RunOutcome> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(io),
                   quor::runtime::app::run_server(io.get_executor(), blocking.get_executor(),
                                                  compute.get_executor(), stop_signals.requested()),
                   [&done](std::exception_ptr error, quor::runtime::app::RunOutcome value) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         value = {1, quor::runtime::RunError{e.what(), {}}};
                       }
                     }
                     done.set_value(std::move(value));
                   });

    std::vector<std::thread> pool;
    auto guard = asio::make_work_guard(io);
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
    outcome = result.get();
    // Tasks still running (a sweeper that did not stop in time) end with the runtime.
    io.stop();
    for (auto& t : pool) t.join();
    // A walk of the audit ring stops at its next block once its call is cancelled.
    compute.stop();
    if (!stop_within(blocking, std::chrono::seconds(5)) ||
        !stop_within(compute, std::chrono::seconds(1))) {
      // File work stuck in the kernel (a hung mount) must not keep the process alive after
      // shutdown: its threads end with the process, and nothing is torn down under them.
      std::fputs("file work did not end within 5 s of shutdown; exiting without it\n", stderr);
      heap_releaser.stop();
      const int status = report(outcome);
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  heap_releaser.stop();

  return report(outcome);
}
