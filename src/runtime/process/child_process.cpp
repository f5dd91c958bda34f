// The waiting half of the child-process module. One run is a parallel group of four branches
// (write stdin, read stdout, read stderr, wait for the pidfd to turn readable), raced against the
// deadline. The leader is reaped only at the very end, so its pid, which is also the group id,
// cannot be reused while the group may still be signalled.

#include "runtime/process/child_process.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/process/spawn.h"
#include "runtime/sync/bounded_channel.h"

namespace quor::runtime::process {
namespace {

using Descriptor = asio::posix::stream_descriptor;
using asio::experimental::deferred;
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kCaptureChunk = 64 * 1024;
constexpr std::size_t kLineChunk = 8192;

bool is_aborted(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

// asio reports operating-system errors in a category of its own; callers get one category for
// every error of a run.
std::error_code system_error_of(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return ec;
  return {ec.value(), std::system_category()};
}

// Hands `fd` to `descriptor`; when that fails, `fd` still owns it.
void adopt(Descriptor& descriptor, detail::UniqueFd& fd) {
  descriptor.assign(fd.get());
  fd.release();
}

// The child until it is reaped. Leaving a run any other way (an exception, cancellation, the
// coroutine frame destroyed) kills the group and leaves the reaping to a background wait on the
// pidfd, so no zombie stays behind and no thread blocks.
class ChildHandle {
 public:
  ChildHandle(const asio::any_io_executor& executor, pid_t pid, detail::UniqueFd pidfd)
      : exit_(executor), pid_(pid) {
    try {
      adopt(exit_, pidfd);
    } catch (...) {
      // Nothing could wait for it: kill it and reap the leader, dead within moments, here.
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
  }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() {
    if (!reaped_) abandon();
  }

  void kill_group() noexcept {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Completes once the child has exited (the pidfd turned readable); does not reap it.
  asio::awaitable<std::error_code> wait_exit() {
    auto [ec] = co_await exit_.async_wait(Descriptor::wait_read, kTupled);
    co_return ec;
  }

  // The exit status of a child that has exited; nothing while it still runs.
  std::optional<ExitStatus> reap() noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0) {
      return std::nullopt;
    }
    reaped_ = true;
    if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::code, info.si_status};
    return ExitStatus{ExitStatus::Kind::signal, info.si_status};
  }

 private:
  void abandon() noexcept {
    ::kill(-pid_, SIGKILL);
    if (reap()) return;
    try {
      auto exit = std::make_shared<Descriptor>(std::move(exit_));
      exit->async_wait(Descriptor::wait_read, [exit, pid = pid_](std::error_code) {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      });
    } catch (...) {
      // Only when the executor is gone with the runtime: the zombie ends with the process.
    }
  }

  Descriptor exit_;
  pid_t pid_;
  bool reaped_ = false;
};

// A read or wait failure, or the sink's request to stop, kills the group so that the other
// branches reach their ends. Each branch writes only its own fields, which are read once the
// group has completed: branches on a multi-threaded executor need no lock.
struct RunControl {
  explicit RunControl(ChildHandle& handle) : child(handle) {}

  ChildHandle& child;
  std::error_code out_failure;
  std::error_code err_failure;
  std::error_code exit_failure;
  bool stopped = false;

  void fail(std::error_code& slot, const std::error_code& ec) {
    slot = system_error_of(ec);
    child.kill_group();
  }
  void stop() {
    stopped = true;
    child.kill_group();
  }
  std::error_code failure() const {
    return out_failure ? out_failure : err_failure ? err_failure : exit_failure;
  }
};

[[noreturn]] void throw_aborted(const std::error_code& ec) { throw std::system_error(ec); }

asio::awaitable<void> write_input(std::optional<Descriptor>& in,
                                  const std::optional<std::string>& bytes,
                                  std::error_code& input_error) {
  if (!in || !bytes) co_return;
  auto [ec, written] = co_await asio::async_write(*in, asio::buffer(*bytes), kTupled);
  if (is_aborted(ec)) throw_aborted(ec);
  if (ec) input_error = system_error_of(ec);
  std::error_code ignored;
  in->close(ignored);  // end of input for the child
}

// The chunk is taken only once the pipe has something to give: most children write little or
// nothing, and a thousand of them running at once would otherwise hold 128 MiB of buffers.
asio::awaitable<void> capture(Descriptor& from, std::size_t limit, CapturedOutput& output,
                              std::error_code& failure, RunControl& control) {
  std::unique_ptr<char[]> chunk;
  std::error_code setup;
  from.non_blocking(true, setup);
  if (setup) {
    control.fail(failure, setup);
    co_return;
  }
  for (;;) {
    auto [ready] = co_await from.async_wait(Descriptor::wait_read, kTupled);
    if (is_aborted(ready)) throw_aborted(ready);
    if (ready) {
      control.fail(failure, ready);
      co_return;
    }
    if (!chunk) chunk = std::make_unique<char[]>(kCaptureChunk);
    std::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(chunk.get(), kCaptureChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, output.bytes.size());
      output.bytes.append(chunk.get(), std::min(n, room));
      if (n > room) output.truncated = true;
    }
    if (ec == asio::error::eof) co_return;
    if (is_aborted(ec)) throw_aborted(ec);
    if (ec) {
      control.fail(failure, ec);
      co_return;
    }
  }
}

// Splits stdout into lines and hands each to the sink, waiting for it. After a stop the rest is
// read and dropped until the killed group lets go of the pipe.
asio::awaitable<void> stream_lines(Descriptor& from, LineSink& sink, RunControl& control) {
  auto chunk = std::make_unique<char[]>(kLineChunk);
  std::string line;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk.get(), kLineChunk), kTupled);
    std::string_view data(chunk.get(), n);
    while (!data.empty() && !control.stopped) {
      const std::size_t end = data.find('\n');
      const std::size_t take = end == std::string_view::npos ? data.size() : end + 1;
      line.append(data.substr(0, take));
      data.remove_prefix(take);
      if (end == std::string_view::npos) break;
      if (!co_await sink(std::exchange(line, {}))) control.stop();
    }
    if (ec == asio::error::eof) {
      if (!line.empty() && !control.stopped && !co_await sink(std::move(line))) control.stop();
      co_return;
    }
    if (is_aborted(ec)) throw_aborted(ec);
    if (ec) {
      control.fail(control.out_failure, ec);
      co_return;
    }
  }
}

asio::awaitable<void> read_stdout(Descriptor& from, std::size_t limit, LineSink* sink,
                                  RunResult& result, RunControl& control) {
  if (sink != nullptr) {
    co_await stream_lines(from, *sink, control);
  } else {
    co_await capture(from, limit, result.out, control.out_failure, control);
  }
}

asio::awaitable<void> wait_exit(RunControl& control) {
  auto ec = co_await control.child.wait_exit();
  if (is_aborted(ec)) throw_aborted(ec);
  if (ec) control.fail(control.exit_failure, ec);
}

// Runs the four branches to their ends; the first exception (cancellation, or a sink's own)
// cancels the others and is rethrown.
asio::awaitable<void> run_branches(std::optional<Descriptor>& in,
                                   const std::optional<std::string>& input, Descriptor& out,
                                   Descriptor& err, std::size_t stdout_limit,
                                   std::size_t stderr_limit, LineSink* sink, RunResult& result,
                                   RunControl& control) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, e_in, e_out, e_err, e_exit] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, write_input(in, input, result.input_error), deferred),
          asio::co_spawn(executor, read_stdout(out, stdout_limit, sink, result, control), deferred),
          asio::co_spawn(executor,
                         capture(err, stderr_limit, result.err, control.err_failure, control),
                         deferred),
          asio::co_spawn(executor, wait_exit(control), deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e_in, e_out, e_err, e_exit};
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

// Notes the time-out before killing: once the group dies, the body may complete before this
// coroutine's own completion reaches the group, and the run must still count as timed out.
asio::awaitable<void> deadline(asio::steady_timer& timer, ChildHandle& child,
                               std::atomic<bool>& passed) {
  co_await timer.async_wait(asio::use_awaitable);
  passed.store(true);
  child.kill_group();
}

asio::awaitable<RunResult> run(ChildSpec spec, LineSink* sink) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, spec.time_limit);
  RunResult result;
  detail::SpawnedChild spawned;
  if (auto ec = detail::spawn_child(spec, spawned)) {
    result.end = RunEnd::start_failed;
    result.error = ec;
    co_return result;
  }
  ChildHandle child(executor, spawned.pid, std::move(spawned.pidfd));
  std::optional<Descriptor> in;
  if (spawned.stdin_fd.valid()) adopt(in.emplace(executor), spawned.stdin_fd);
  Descriptor out(executor);
  Descriptor err(executor);
  adopt(out, spawned.stdout_fd);
  adopt(err, spawned.stderr_fd);
  RunControl control(child);
  std::atomic<bool> deadline_passed{false};

  auto [order, e_body, e_deadline] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         run_branches(in, spec.input, out, err, spec.stdout_limit,
                                      spec.stderr_limit, sink, result, control),
                         deferred),
          asio::co_spawn(executor, deadline(timer, child, deadline_passed), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool timed_out = deadline_passed.load();
  if (!timed_out && e_body) std::rethrow_exception(e_body);
  if (!timed_out && order[0] == 1) std::rethrow_exception(e_deadline);

  if (auto failure = control.failure()) {
    // The failed wait may never report the exit; the handle reaps in the background.
    result.end = RunEnd::wait_failed;
    result.error = failure;
    co_return result;
  }
  std::optional<ExitStatus> status = child.reap();
  if (!status) {
    // Only after a time-out can the leader still be running: it has just been sent SIGKILL.
    if (auto ec = co_await child.wait_exit()) {
      if (is_aborted(ec)) throw_aborted(ec);
      result.end = RunEnd::wait_failed;
      result.error = system_error_of(ec);
      co_return result;
    }
    status = child.reap();
  }
  if (status) result.status = *status;
  result.end = timed_out ? RunEnd::timed_out : control.stopped ? RunEnd::stopped : RunEnd::exited;
  co_return result;
}

asio::awaitable<bool> send_line(sync::BoundedChannel<std::string>* channel, std::string line) {
  co_await channel->send(std::move(line));
  co_return true;
}

}  // namespace

asio::awaitable<RunResult> run_child(ChildSpec spec) { return run(std::move(spec), nullptr); }

asio::awaitable<RunResult> run_child_streaming(ChildSpec spec, LineSink sink) {
  // The sink lives in this frame for the whole run.
  co_return co_await run(std::move(spec), &sink);
}

LineSink send_lines_to(sync::BoundedChannel<std::string>& channel) {
  return [&channel](std::string line) { return send_line(&channel, std::move(line)); };
}

}  // namespace quor::runtime::process
