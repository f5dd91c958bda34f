#pragma once
// The small helpers camera capture runs its outside programs with: a program under a time
// limit, a capture command that must leave a non-empty output file, reading and removing a
// captured file, and collecting process ids or sending a signal. Programs start directly (no
// shell) with stdin from /dev/null and their whole process group killed when their time limit
// passes or the caller stops waiting. File work runs in the blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/process/child_process.h"

namespace quor::runtime::execution {

// Passed to the coroutines below by reference to a named value that outlives the call: g++ 12
// mishandles aggregates holding strings when a coroutine takes them by value from a temporary.
struct ProgramRun {
  std::string program;
  std::vector<std::string> arguments;
  std::chrono::milliseconds time_limit{0};
  // Named in the time-out message ("<run label> timed out").
  std::string run_label;
  // Named in the start-failure message ("failed to execute <start label>: <error>").
  std::string start_label;
};

struct ProgramResult {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// A program's result, or why it has none.
struct ProgramOutcome {
  std::optional<ProgramResult> result;
  std::string failure;
};

// A non-zero exit is a result, not a failure.
asio::awaitable<ProgramOutcome> run_capture_program(const ProgramRun& run);

// Runs a program that must write `output_path`: success (nothing) when the file then exists and
// is not empty, also after a non-zero exit; otherwise the failure message, the file removed.
asio::awaitable<std::optional<std::string>> run_capture_command(asio::any_io_executor blocking,
                                                                std::string label,
                                                                std::string output_path,
                                                                const ProgramRun& run);

// The file's bytes, then the file removed; or "failed to read captured photo: <error>" (the file
// stays) or "captured photo is empty".
struct CapturedPhoto {
  std::string bytes;
  std::string failure;
};
asio::awaitable<CapturedPhoto> read_captured_photo(asio::any_io_executor blocking,
                                                   std::string path);

// Errors, a missing file included, are ignored.
asio::awaitable<void> remove_file_quietly(asio::any_io_executor blocking, std::string path);

// The unsigned 32-bit numbers the run printed one per line, when it exited with 0; else none.
asio::awaitable<std::set<std::uint32_t>> collect_process_ids(const ProgramRun& run);

// The process ids in a listing's stdout: trimmed lines that are decimal numbers (an optional
// "+") fitting 32 bits.
std::set<std::uint32_t> parse_process_ids(std::string_view listing);

// Runs to its end or its time limit; the outcome is ignored.
asio::awaitable<void> run_quietly(const ProgramRun& run);

// Runs "kill <signal> <pid>" with a 2 s limit; the outcome is ignored.
asio::awaitable<void> send_kill_signal(std::uint32_t pid, std::string signal);

}  // namespace quor::runtime::execution
