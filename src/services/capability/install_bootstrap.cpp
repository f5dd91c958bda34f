/*
 * Runs an optional install bootstrap command named in an install's metadata and turns its outcome
 * into an error message, or nothing on success. run_install_bootstrap reads the command and
 * time-limit keys and splits the command into words. It substitutes the node id and package roots
 * into those words and runs the child with the same values in its environment.
 * bootstrap_time_limit parses and clamps the limit, and bootstrap_output_text picks which captured
 * stream a failure message quotes. Nothing is shared between calls.
 */
#include "services/capability/install_bootstrap.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/process/command_words.h"
#include "runtime/text.h"

namespace quor::runtime::capability {

namespace {

// How much of a failed command's output its message shows.
constexpr std::size_t kOutputTextBytes = 240;
// Once the text exceeds kOutputTextBytes it is cut to this many code points, so with multibyte
// characters the quoted part can run past 240 bytes.
constexpr std::size_t kOutputTextChars = 240;

// A missing key gives nothing and a present empty value gives an empty string; both end up treated
// alike by the callers after trimming.
std::optional<std::string> metadata_value(const std::map<std::string, std::string>& metadata,
                                          std::string_view key) {
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// The text as valid UTF-8, without the white space around it.
std::string trimmed_utf8(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  return std::string(trim_unicode(valid));
}

// Decimal digits only, at least one; nothing when they overflow 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::chrono::milliseconds bootstrap_time_limit(const std::optional<std::string>& value) {
  if (!value) return kDefaultBootstrapTimeLimit;
  // " +2500 " becomes 2500 after trimming and dropping one leading plus; "++5" does not parse.
  const std::string text = trimmed_utf8(*value);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto ms = parse_unsigned(digits);
  // Unparseable text falls back to the default, not the minimum; only parsed values are clamped.
  if (!ms) return kDefaultBootstrapTimeLimit;
  if (*ms < static_cast<std::uint64_t>(kMinBootstrapTimeLimit.count())) {
    return kMinBootstrapTimeLimit;
  }
  if (*ms > static_cast<std::uint64_t>(kMaxBootstrapTimeLimit.count())) {
    return kMaxBootstrapTimeLimit;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

std::string bootstrap_output_text(const process::CapturedOutput& err,
                                  const process::CapturedOutput& out) {
  // Standard error is quoted whenever it has any bytes, even white space only, which then shows as
  // "no output"; otherwise standard output is quoted.
  const process::CapturedOutput& chosen = err.bytes.empty() ? out : err;
  std::string_view bytes = chosen.bytes;
  // A capture that hit its cap may end inside a character; that is not the child's fault.
  if (chosen.truncated) bytes = process::cut_utf8(bytes, bytes.size());
  const std::string valid = to_valid_utf8(bytes);
  const std::string_view text = trim_unicode(valid);
  if (text.empty()) return "no output";
  // Example: 300 ASCII bytes exceed the bound, so the first 240 characters are kept and "..." is
  // appended; 200 bytes are returned whole.
  if (text.size() <= kOutputTextBytes) return std::string(text);
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < kOutputTextChars && end < text.size(); ++chars) {
    // Advances `end` past one code point per step.
    next_code_point(text, end);
  }
  return std::string(text.substr(0, end)) + "...";
}

asio::awaitable<std::optional<std::string>> run_install_bootstrap(
    std::map<std::string, std::string> metadata, std::string node_id,
    const MaterializedPackage& roots) {
  const auto command = metadata_value(metadata, kBootstrapCommandKey);
  // No command key means no bootstrap, and nothing counts as success.
  if (!command) co_return std::nullopt;
  const std::string text = trimmed_utf8(*command);
  // A command of only white space counts as absent too.
  if (text.empty()) co_return std::nullopt;
  const std::chrono::milliseconds limit =
      bootstrap_time_limit(metadata_value(metadata, kBootstrapTimeoutKey));

  process::CommandWords split = process::split_command_words(text);
  if (!split.ok()) co_return "invalid install bootstrap command: " + split.error;
  // Splitting can succeed yet yield no words; that is reported rather than run.
  if (split.words.empty()) co_return std::string("install bootstrap command is empty");

  // Substituted after splitting: a value is one argument whatever it holds.
  const process::Placeholders placeholders = {
      {"{node_id}", node_id},
      {"{ability_root}", roots.ability_root},
      {"{ability_source_root}", roots.ability_source_root},
      {"{ability_package_root}", roots.ability_package_root},
  };
  process::ChildSpec spec;
  spec.argv = process::substitute_placeholders(std::move(split.words), placeholders);
  spec.env_overlay = {
      {"QUOR_NODE_ID", node_id},
      {"QUOR_ABILITY_ROOT", roots.ability_root},
      {"QUOR_ABILITY_SOURCE_ROOT", roots.ability_source_root},
      {"QUOR_ABILITY_PACKAGE_ROOT", roots.ability_package_root},
  };
  // The clamped limit; the timeout message below reports this same value.
  spec.time_limit = limit;
  const process::RunResult run = co_await process::run_child(std::move(spec));

  switch (run.end) {
    case process::RunEnd::exited:
      // Only a successful status passes; any other exit quotes the chosen output.
      if (run.status.success()) co_return std::nullopt;
      co_return "install bootstrap command exited with status " +
          process::describe_exit(run.status) + ": " + bootstrap_output_text(run.err, run.out);
    case process::RunEnd::timed_out:
      co_return "install bootstrap command timed out after " + std::to_string(limit.count()) + "ms";
    case process::RunEnd::start_failed:
      co_return "install bootstrap command failed to start: " + run.error.message();
    // A stop or a failed wait falls through to the general message carrying run.error.
    case process::RunEnd::stopped:
    case process::RunEnd::wait_failed:
      break;
  }
  co_return "install bootstrap command failed: " + run.error.message();
}

}  // namespace quor::runtime::capability
