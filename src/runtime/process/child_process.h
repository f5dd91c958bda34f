#pragma once
// The runtime's one way to run a child process: an argv vector started with posix_spawnp (never
// through a shell unless the caller names one), in a process group of its own, with stdin from
// /dev/null or from bytes written asynchronously, stdout and stderr read concurrently, and one
// deadline over the whole run. Waiting suspends the calling coroutine; no thread blocks. A run
// that times out, is stopped or is abandoned (cancelled, or its coroutine destroyed) kills the
// whole process group, so a grandchild holding a pipe neither hangs the call nor outlives it.
//
// Callers must ignore SIGPIPE process-wide (the runtime does so at start-up): a child that closes
// its stdin early turns the write into an error value, not a signal.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quor::runtime::sync {
template <typename T>
class BoundedChannel;
}  // namespace quor::runtime::sync

namespace quor::runtime::process {

inline constexpr std::size_t kDefaultCaptureLimit = 64 * 1024;

// The variables that hold the runtime's secrets (join tokens, voice relay shared secrets); the
// default list of names a child's environment never receives.
const std::vector<std::string>& secret_variables();

struct ChildSpec {
  // argv[0] is the program, looked up in PATH when it holds no '/'; each element reaches the
  // child as exactly one argument.
  std::vector<std::string> argv;
  // Nothing: stdin is /dev/null. Otherwise these bytes are written to a pipe, which is then
  // closed.
  std::optional<std::string> input;
  // Empty: the runtime's own working directory.
  std::string working_dir;
  // The child's environment is the runtime's, minus every variable named in `env_removed`, plus
  // these variables in order (a later one of the same name wins; the overlay may set a removed
  // name on purpose).
  std::vector<std::pair<std::string, std::string>> env_overlay;
  std::vector<std::string> env_removed = secret_variables();
  // Counted from the start; covers writing stdin, reading both outputs and waiting for exit.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full
  // pipe. stdout_limit does not apply to streamed runs, whose stdout goes to the line sink.
  std::size_t stdout_limit = kDefaultCaptureLimit;
  std::size_t stderr_limit = kDefaultCaptureLimit;
};

struct ExitStatus {
  enum class Kind { code, signal };
  Kind kind = Kind::code;
  int value = 0;  // the exit code, or the number of the signal that ended the child

  bool success() const noexcept { return kind == Kind::code && value == 0; }
};

// "ExitStatus(ExitStatus(N))" for exit code N, "ExitStatus(ExitStatus(signal S))" for signal S.
std::string describe_exit(const ExitStatus& status);

enum class RunEnd {
  exited,        // the child exited and both outputs reached end of file: `status` holds
  timed_out,     // the deadline passed first; the group was killed
  stopped,       // the line sink asked to stop; the group was killed
  start_failed,  // nothing ran: `error` says why (no such program, not executable, bad cwd...)
  wait_failed,   // reading an output or waiting for exit failed: `error` says why; group killed
};

struct CapturedOutput {
  std::string bytes;       // at most the stream's limit
  bool truncated = false;  // the child wrote more than that
};

struct RunResult {
  RunEnd end = RunEnd::exited;
  ExitStatus status;
  // For start_failed and wait_failed; message() is the operating system's text (strerror).
  std::error_code error;
  // Writing stdin failed (typically EPIPE: the child exited or closed stdin without reading all
  // of it); the run itself went on.
  std::error_code input_error;
  CapturedOutput out;  // whatever was read, also for runs that did not exit on their own
  CapturedOutput err;
};

// Runs the child to its end. Cancelling the awaiting coroutine kills the process group, reaps the
// child in the background and completes with operation_aborted.
asio::awaitable<RunResult> run_child(ChildSpec spec);

// Receives one line of stdout, with its line feed (the last line may lack it), once the previous
// call has completed; a sink that suspends holds back the reading, and so the child. Returns
// false to stop the run. An exception thrown by the sink kills the group and propagates.
using LineSink = std::function<asio::awaitable<bool>(std::string line)>;

// As run_child, but stdout goes to `sink` line by line instead of being captured; the time the
// sink takes counts against the deadline.
asio::awaitable<RunResult> run_child_streaming(ChildSpec spec, LineSink sink);

// A sink that sends every line into `channel`, waiting while it is full. Once the channel is
// closed, lines are dropped and the run goes on to its end. The channel must outlive the run.
LineSink send_lines_to(sync::BoundedChannel<std::string>& channel);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence; for putting captured output into error texts.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quor::runtime::process
