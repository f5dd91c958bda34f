#pragma once
// The ability execution protocol: one call of an ability function under its execution binding.
// A binding with a command template runs it as a child process (no shell), with the call's
// input on stdin, the protocol's variables in its environment, the binding's time limit over the
// whole run, and the answer taken from stdout; a binding with only a handler runs the built-in
// session tool or photo handler. Every failure is a failed outcome, never an exception.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "services/execution/execution_binding.h"
#include "services/execution/execution_outcome.h"

namespace quor::runtime {

struct RuntimeContext;

namespace process {
struct RunResult;
}

namespace execution {

inline constexpr std::string_view kCodeExecutionFailed = "QUOR_CAPABILITY_EXECUTION_FAILED";
inline constexpr std::string_view kCodeHandlerUnsupported = "QUOR_EXECUTION_HANDLER_UNSUPPORTED";

// A command ready to start: its argv and the variables laid over the child's environment.
struct PreparedCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;
};

// What failed in a command run before its exit status counts: the start, the time-out, the
// wait, or the writing of its input. Empty when the child exited and took its input (a child
// that exits without reading it all closes the pipe; that is its choice, and its exit status
// says how the call went).
std::string run_failure_message(const process::RunResult& run, const std::string& program,
                                std::uint64_t timeout_ms);

// Runs the binding: no binding answers `empty_output_result_json`; a command runs whatever the
// handler says; otherwise "session_bridge" and "take_photo" (exact names) run their handlers and
// any other handler fails with QUOR_EXECUTION_HANDLER_UNSUPPORTED (not retryable). Command
// failures are QUOR_CAPABILITY_EXECUTION_FAILED (retryable) with `failure_result_json` as
// output. Cancelling the caller kills the child's whole process group. `binding` must outlive
// the call.
asio::awaitable<ExecutionOutcome> execute_capability_command(
    const RuntimeContext& ctx, std::string node_id, std::string capability_name,
    std::string function_name, std::string input, const std::optional<ExecutionBinding>& binding);

// Splits the template into words (POSIX shell quoting, no expansions), then replaces in each word
// {node_id}, {capability}, {capability_name}, {ability_name}, {function}, {function_hint},
// {function_name}, {ability_root}, {ability_source_root} and {ability_package_root} in one pass,
// each value staying inside its one word. A node, capability or function value that would be
// placed in the command while it starts with "-" or holds a control character is refused, so a
// request can never add an option to the published command. Returns argv or the failure message.
std::variant<std::vector<std::string>, std::string> expand_root_placeholders(
    std::string_view command_template, std::string_view node_id, std::string_view capability_name,
    std::string_view function_name, const std::optional<std::string>& ability_root,
    const std::optional<std::string>& ability_source_root,
    const std::optional<std::string>& ability_package_root);

// The command of a binding with its protocol variables (QUOR_NODE_ID, QUOR_ABILITY_NAME,
// QUOR_FUNCTION_NAME, QUOR_CAPABILITY_NAME, QUOR_FUNCTION_HINT, QUOR_INPUT_BYTES and the three
// root variables when set), or the failure message.
std::variant<PreparedCommand, std::string> prepare_command(const ExecutionBinding& binding,
                                                           std::string_view node_id,
                                                           std::string_view capability_name,
                                                           std::string_view function_name,
                                                           std::size_t input_bytes);

// Lossy UTF-8, trimmed, line feeds shown as " | ", at most 360 characters; "no stderr output"
// when nothing is left.
std::string summarize_stderr(std::string_view bytes);

// {"capability":..,"error":..,"function":..,"node_id":..,"ok":false}
std::string failure_result_json(std::string_view node_id, std::string_view capability_name,
                                std::string_view function_name, std::string_view message);

// {"capability":..,"function":..,"input_bytes":N,"node_id":..,"ok":true}
std::string empty_output_result_json(std::string_view node_id, std::string_view capability_name,
                                     std::string_view function_name, std::size_t input_bytes);

// A failed command outcome: QUOR_CAPABILITY_EXECUTION_FAILED, retryable, with
// `failure_result_json` as output.
ExecutionOutcome command_failure(std::string_view node_id, std::string_view capability_name,
                                 std::string_view function_name, std::string message);

}  // namespace execution
}  // namespace quor::runtime
