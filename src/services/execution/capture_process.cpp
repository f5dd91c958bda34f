#include "services/execution/capture_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/text.h"
#include "services/common/blocking.h"
#include "services/execution/command_execution.h"

namespace quor::runtime::execution {

namespace {

// Capture tools print little; a runaway one must not fill the runtime's memory.
constexpr std::size_t kCaptureStdoutKept = 1024 * 1024;
constexpr std::size_t kCaptureStderrKept = 64 * 1024;

// How a file at `path` looked: its size, or the error of reading its metadata.
struct OutputFileCheck {
  std::uintmax_t size = 0;
  std::error_code error;
};

OutputFileCheck check_output_file(const std::string& path) {
  OutputFileCheck check;
  check.size = std::filesystem::file_size(path, check.error);
  return check;
}

std::error_code read_whole_file(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code error;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = {errno, std::system_category()};
      break;
    }
  }
  ::close(fd);
  return error;
}

std::string printable(const process::CapturedOutput& captured) {
  std::string_view bytes = captured.bytes;
  if (captured.truncated) bytes = process::cut_utf8(bytes, bytes.size());
  return std::string(bytes);
}

}  // namespace

asio::awaitable<ProgramOutcome> run_capture_program(const ProgramRun& run) {
  process::ChildSpec spec;
  spec.argv.reserve(run.arguments.size() + 1);
  spec.argv.push_back(run.program);
  spec.argv.insert(spec.argv.end(), run.arguments.begin(), run.arguments.end());
  spec.time_limit = run.time_limit;
  spec.stdout_limit = kCaptureStdoutKept;
  spec.stderr_limit = kCaptureStderrKept;
  const process::RunResult result = co_await process::run_child(std::move(spec));

  ProgramOutcome outcome;
  switch (result.end) {
    case process::RunEnd::exited:
      outcome.result = ProgramResult{result.status, printable(result.out), printable(result.err)};
      break;
    case process::RunEnd::timed_out:
      outcome.failure = run.run_label + " timed out";
      break;
    case process::RunEnd::start_failed:
    case process::RunEnd::wait_failed:
    case process::RunEnd::stopped:
      outcome.failure = "failed to execute " + run.start_label + ": " + result.error.message();
      break;
  }
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> run_capture_command(asio::any_io_executor blocking,
                                                                std::string label,
                                                                std::string output_path,
                                                                const ProgramRun& run) {
  co_await remove_file_quietly(blocking, output_path);
  const ProgramOutcome outcome = co_await run_capture_program(run);
  std::optional<std::string> failure;
  if (!outcome.result) {
    failure = outcome.failure;
  } else {
    auto task = run_blocking(blocking, [output_path] { return check_output_file(output_path); });
    const OutputFileCheck file = co_await std::move(task);
    if (!outcome.result->status.success()) {
      // A tool that reports an error after writing the picture still delivered it.
      if (!file.error && file.size > 0) co_return std::nullopt;
      failure = label + " exited with status " + process::describe_exit(outcome.result->status) +
                ": " + summarize_stderr(outcome.result->err);
    } else if (file.error) {
      failure = label + " did not create output file: " + file.error.message();
    } else if (file.size == 0) {
      failure = label + " created an empty output file";
    }
  }
  if (failure) co_await remove_file_quietly(blocking, output_path);
  co_return failure;
}

asio::awaitable<CapturedPhoto> read_captured_photo(asio::any_io_executor blocking,
                                                   std::string path) {
  auto task = run_blocking(blocking, [path] {
    CapturedPhoto photo;
    if (const std::error_code ec = read_whole_file(path, photo.bytes)) {
      photo.bytes.clear();
      photo.failure = "failed to read captured photo: " + ec.message();
      return photo;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (photo.bytes.empty()) photo.failure = "captured photo is empty";
    return photo;
  });
  co_return co_await std::move(task);
}

asio::awaitable<void> remove_file_quietly(asio::any_io_executor blocking, std::string path) {
  auto task = run_blocking(blocking, [path] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return true;
  });
  co_await std::move(task);
}

std::set<std::uint32_t> parse_process_ids(std::string_view listing) {
  const std::string valid = to_valid_utf8(listing);
  std::set<std::uint32_t> ids;
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view trimmed = trim_unicode(line);
    const auto value = parse_unsigned_decimal(trimmed);
    if (value && *value <= 0xFFFFFFFFu) ids.insert(static_cast<std::uint32_t>(*value));
  }
  return ids;
}

asio::awaitable<std::set<std::uint32_t>> collect_process_ids(const ProgramRun& run) {
  const ProgramOutcome outcome = co_await run_capture_program(run);
  if (!outcome.result || !outcome.result->status.success()) co_return std::set<std::uint32_t>{};
  co_return parse_process_ids(outcome.result->out);
}

asio::awaitable<void> run_quietly(const ProgramRun& run) { co_await run_capture_program(run); }

asio::awaitable<void> send_kill_signal(std::uint32_t pid, std::string signal) {
  ProgramRun run;
  run.program = "kill";
  run.arguments = {std::move(signal), std::to_string(pid)};
  run.time_limit = std::chrono::seconds(2);
  run.run_label = "kill";
  run.start_label = "kill";
  co_await run_capture_program(run);
}

}  // namespace quor::runtime::execution
