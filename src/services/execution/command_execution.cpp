/*
 * Runs one ability call under its resolved binding. execute_capability_command checks for a
 * command before a handler, and picks a built-in handler by its exact name. On the command path,
 * prepare_command fills the template through expand_root_placeholders and builds the environment.
 * run_command then starts the child with the input on stdin, stdout uncapped and stderr capped,
 * and outcome_message folds the run's end, any input-write error and the exit status into one
 * message. An empty message means success, and stdout, or the empty-output JSON when stdout is
 * empty, becomes the output; any message becomes command_failure's retryable failed outcome.
 */
#include "services/execution/command_execution.h"

#include <asio/error.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/process/child_process.h"
#include "runtime/process/command_words.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/execution/photo_handler.h"
#include "services/execution/session_bridge.h"

namespace quor::runtime::execution {

namespace {

// Counted in code points, not bytes: summarize_stderr steps through the joined text with
// next_code_point at most this many times.
constexpr std::size_t kSummaryChars = 360;
// Only the start of stderr reaches the summary; the rest is read and dropped.
constexpr std::size_t kStderrKept = 64 * 1024;

// No indentation. Invalid UTF-8 in any string, such as a request-supplied name, is replaced during
// the dump rather than making it throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value that could turn into an option or steer a terminal.
bool unsafe_request_value(std::string_view value) {
  // A leading '-' could turn a value that opens a word into an option. Control bytes are
  // everything below 0x20, tab and newline included, plus DEL. Examples: "-rf" and "a\tb" are
  // refused, "node-1" passes because its dash is not leading, and an empty value passes.
  if (value.starts_with('-')) return true;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// A substring search, because a placeholder may sit inside a larger word such as "--id={node_id}".
bool any_word_contains(const std::vector<std::string>& words, std::string_view placeholder) {
  for (const std::string& word : words) {
    if (word.find(placeholder) != std::string::npos) return true;
  }
  return false;
}

// Run-level failures from run_failure_message take precedence. The exit status is consulted only
// when that message is empty.
std::string outcome_message(const process::RunResult& run, const std::string& program,
                            std::uint64_t timeout_ms) {
  std::string failure = run_failure_message(run, program, timeout_ms);
  if (failure.empty() && !run.status.success()) {
    std::string_view err = run.err.bytes;
    // A stderr cut at kStderrKept may end partway through a multi-byte sequence, so it goes
    // through cut_utf8 before being summarized.
    if (run.err.truncated) err = process::cut_utf8(err, err.size());
    failure = "capability command exited with status " + process::describe_exit(run.status) + ": " +
              summarize_stderr(err);
  }
  return failure;
}

asio::awaitable<ExecutionOutcome> run_command(const std::string& node_id,
                                              const std::string& capability_name,
                                              const std::string& function_name, std::string input,
                                              const ExecutionBinding& binding) {
  // Takes input.size() here because the input is moved into the spec further down.
  auto prepared = prepare_command(binding, node_id, capability_name, function_name, input.size());
  if (auto* message = std::get_if<std::string>(&prepared)) {
    co_return command_failure(node_id, capability_name, function_name, std::move(*message));
  }
  PreparedCommand& command = std::get<PreparedCommand>(prepared);
  // Kept for the empty-output JSON, since `input` is empty after the move into spec.input.
  const std::size_t input_bytes = input.size();
  // Copied before argv is moved into the spec; it is used only to name the program in a start
  // failure.
  const std::string program = command.argv.front();

  process::ChildSpec spec;
  spec.argv = std::move(command.argv);
  // Always a pipe: an empty input is an immediate end of file.
  spec.input = std::move(input);
  spec.env_overlay = std::move(command.environment);
  spec.time_limit = std::chrono::milliseconds(binding.timeout_ms);
  // stdout is the call's answer and is kept whole. stderr is capped because only its first
  // kSummaryChars characters ever reach a message.
  spec.stdout_limit = std::numeric_limits<std::size_t>::max();
  spec.stderr_limit = kStderrKept;
  process::RunResult run = co_await process::run_child(std::move(spec));

  std::string failure = outcome_message(run, program, binding.timeout_ms);
  if (!failure.empty()) {
    co_return command_failure(node_id, capability_name, function_name, std::move(failure));
  }
  ExecutionOutcome outcome;
  // A zero-byte stdout is still a success, answered with the empty-output JSON carrying the input
  // size.
  outcome.output = run.out.bytes.empty() ? empty_output_result_json(node_id, capability_name,
                                                                    function_name, input_bytes)
                                         : std::move(run.out.bytes);
  co_return outcome;
}

}  // namespace

std::string run_failure_message(const process::RunResult& run, const std::string& program,
                                std::uint64_t timeout_ms) {
  // stopped and wait_failed share one message built from run.error. Only exited falls through to
  // the input-write check.
  switch (run.end) {
    case process::RunEnd::start_failed:
      return "failed to start capability command (" + program + "): " + run.error.message();
    case process::RunEnd::timed_out:
      return "capability command timed out after " + std::to_string(timeout_ms) + "ms";
    case process::RunEnd::wait_failed:
    case process::RunEnd::stopped:
      return "capability command wait failed: " + run.error.message();
    case process::RunEnd::exited:
      break;
  }
  // Any other write error fails the run even when the child exited successfully.
  if (run.input_error && run.input_error != std::errc::broken_pipe) {
    return "failed to write capability command input: " + run.input_error.message();
  }
  return {};
}

asio::awaitable<ExecutionOutcome> execute_capability_command(
    const RuntimeContext& ctx, std::string node_id, std::string capability_name,
    std::string function_name, std::string input, const std::optional<ExecutionBinding>& binding) {
  // No binding is a completed outcome, because the default state is completed, with nothing run.
  if (!binding) {
    ExecutionOutcome outcome;
    outcome.output =
        empty_output_result_json(node_id, capability_name, function_name, input.size());
    co_return outcome;
  }
  // The command is checked first, so a binding with both a command and a handler runs the command
  // and ignores the handler.
  if (binding->command) {
    co_return co_await run_command(node_id, capability_name, function_name, std::move(input),
                                   *binding);
  }
  // A missing handler becomes "", which matches neither built-in and ends as the unsupported
  // failure.
  const std::string handler = binding->handler.value_or("");
  if (handler == kSessionBridgeHandler) {
    co_return co_await session_bridge_handle(ctx, std::move(node_id), std::move(input));
  }
  if (handler == kTakePhotoHandler) {
    co_return co_await take_photo(ctx, std::move(node_id), std::move(capability_name),
                                  std::move(input), default_capture_route());
  }
  std::string message = "unsupported capability execution handler: " + handler;
  ExecutionOutcome outcome;
  outcome.output = failure_result_json(node_id, capability_name, function_name, message);
  outcome.state = kOutcomeFailed;
  // Not retryable, unlike command failures, because retrying cannot make an unknown handler
  // supported.
  outcome.error = error_new(kCodeHandlerUnsupported, std::move(message), false);
  co_return outcome;
}

std::variant<std::vector<std::string>, std::string> expand_root_placeholders(
    std::string_view command_template, std::string_view node_id, std::string_view capability_name,
    std::string_view function_name, const std::optional<std::string>& ability_root,
    const std::optional<std::string>& ability_source_root,
    const std::optional<std::string>& ability_package_root) {
  process::CommandWords split = process::split_command_words(command_template);
  if (!split.ok()) return "invalid capability command: " + split.error;
  // An empty or blank template splits into no words, which would leave no program to run.
  if (split.words.empty()) return std::string("capability command is empty");

  // The order matters: the check below covers only indices 0 to 6, so inserting an entry before
  // the roots would exempt a request value from it.
  const process::Placeholders placeholders = {
      {"{node_id}", std::string(node_id)},
      {"{capability}", std::string(capability_name)},
      {"{capability_name}", std::string(capability_name)},
      {"{ability_name}", std::string(capability_name)},
      {"{function}", std::string(function_name)},
      {"{function_hint}", std::string(function_name)},
      {"{function_name}", std::string(function_name)},
      {"{ability_root}", ability_root.value_or("")},
      {"{ability_source_root}", ability_source_root.value_or("")},
      {"{ability_package_root}", ability_package_root.value_or("")},
  };
  // The first seven carry request values; the roots come from the install.
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& [placeholder, value] = placeholders[i];
    // A value is refused only when one of its placeholders appears in the template. For example, a
    // function "-x" passes if the template uses none of {function}, {function_hint} or
    // {function_name}.
    if (unsafe_request_value(value) && any_word_contains(split.words, placeholder)) {
      return "invalid capability command: the value of " + placeholder +
             " starts with \"-\" or holds a control character";
    }
  }
  return process::substitute_placeholders(std::move(split.words), placeholders);
}

std::variant<PreparedCommand, std::string> prepare_command(const ExecutionBinding& binding,
                                                           std::string_view node_id,
                                                           std::string_view capability_name,
                                                           std::string_view function_name,
                                                           std::size_t input_bytes) {
  // A missing command becomes an empty template and fails with "capability command is empty".
  auto argv = expand_root_placeholders(binding.command.value_or(""), node_id, capability_name,
                                       function_name, binding.ability_root,
                                       binding.ability_source_root, binding.ability_package_root);
  if (auto* message = std::get_if<std::string>(&argv)) return std::move(*message);
  PreparedCommand command;
  command.argv = std::move(std::get<std::vector<std::string>>(argv));
  // These six variables are always set; the root variables below are added only for roots that are
  // present.
  command.environment = {
      {"QUOR_NODE_ID", std::string(node_id)},
      {"QUOR_ABILITY_NAME", std::string(capability_name)},
      {"QUOR_FUNCTION_NAME", std::string(function_name)},
      {"QUOR_CAPABILITY_NAME", std::string(capability_name)},
      {"QUOR_FUNCTION_HINT", std::string(function_name)},
      {"QUOR_INPUT_BYTES", std::to_string(input_bytes)},
  };
  if (binding.ability_root) {
    command.environment.emplace_back("QUOR_ABILITY_ROOT", *binding.ability_root);
  }
  if (binding.ability_source_root) {
    command.environment.emplace_back("QUOR_ABILITY_SOURCE_ROOT", *binding.ability_source_root);
  }
  if (binding.ability_package_root) {
    command.environment.emplace_back("QUOR_ABILITY_PACKAGE_ROOT", *binding.ability_package_root);
  }
  return command;
}

std::string summarize_stderr(std::string_view bytes) {
  // Invalid bytes are replaced first, so trimming and code-point stepping always see valid UTF-8.
  const std::string valid = to_valid_utf8(bytes);
  const std::string_view text = trim_unicode(valid);
  std::string joined;
  joined.reserve(text.size());
  for (const char c : text) {
    // Each LF becomes " | ", and a CR before it stays. For example, "a\nb" becomes "a | b".
    if (c == '\n') {
      joined += " | ";
    } else {
      joined.push_back(c);
    }
  }
  std::size_t end = 0;
  // end moves one whole code point per step, so the resize never splits a character. For example,
  // 400 characters keep their first 360.
  for (std::size_t chars = 0; chars < kSummaryChars && end < joined.size(); ++chars) {
    next_code_point(joined, end);
  }
  joined.resize(end);
  // Also reached when stderr was only whitespace, since the trimming already removed it.
  if (joined.empty()) return "no stderr output";
  return joined;
}

std::string failure_result_json(std::string_view node_id, std::string_view capability_name,
                                std::string_view function_name, std::string_view message) {
  // An nlohmann::json object keeps its keys sorted, so the dump is in alphabetical key order
  // whatever order they are listed in.
  return compact({{"capability", capability_name},
                  {"error", message},
                  {"function", function_name},
                  {"node_id", node_id},
                  {"ok", false}});
}

std::string empty_output_result_json(std::string_view node_id, std::string_view capability_name,
                                     std::string_view function_name, std::size_t input_bytes) {
  return compact({{"capability", capability_name},
                  {"function", function_name},
                  {"input_bytes", input_bytes},
                  {"node_id", node_id},
                  {"ok", true}});
}

ExecutionOutcome command_failure(std::string_view node_id, std::string_view capability_name,
                                 std::string_view function_name, std::string message) {
  ExecutionOutcome outcome;
  outcome.output = failure_result_json(node_id, capability_name, function_name, message);
  outcome.state = kOutcomeFailed;
  // Retryable, unlike binding errors and unsupported handlers.
  outcome.error = error_new(kCodeExecutionFailed, std::move(message), true);
  return outcome;
}

}  // namespace quor::runtime::execution
