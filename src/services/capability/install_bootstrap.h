#pragma once
// The install bootstrap command: a package may name a command, in its metadata, that runs once
// after the package is laid out for a node. It runs as a child process without a shell, its
// words split from the template and the install's values substituted into them, with the
// runtime's environment (never its secrets) plus the install's paths.

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/process/child_process.h"
#include "services/capability/package_materialise.h"

namespace quor::runtime::capability {

inline constexpr std::string_view kBootstrapCommandKey = "quor.package.install_bootstrap_command";
inline constexpr std::string_view kBootstrapTimeoutKey =
    "quor.package.install_bootstrap_timeout_ms";

inline constexpr std::chrono::milliseconds kDefaultBootstrapTimeLimit{120000};
inline constexpr std::chrono::milliseconds kMinBootstrapTimeLimit{1000};
inline constexpr std::chrono::milliseconds kMaxBootstrapTimeLimit{900000};

// The time limit for `value` (the timeout key's value; none when absent): a trimmed unsigned
// decimal with an optional "+", raised to 1 s or lowered to 15 min; anything else (blank, signed,
// not a number, too large for 64 bits) gives 2 min.
std::chrono::milliseconds bootstrap_time_limit(const std::optional<std::string>& value);

// What a failed command's message shows of its output: standard error, or standard output when
// standard error is empty, cut to whole UTF-8 sequences where the capture stopped, with ill-formed
// sequences replaced and white space trimmed; "no output" when nothing is left; past 240 bytes,
// its first 240 characters and "...".
std::string bootstrap_output_text(const process::CapturedOutput& err,
                                  const process::CapturedOutput& out);

// Runs the command named in `metadata`, if any, for the install of `node_id` laid out at
// `roots`. Nothing: it succeeded or there was none. Otherwise the failure text, one of
//   "invalid install bootstrap command: <why>", "install bootstrap command is empty",
//   "install bootstrap command failed to start: <system text>",
//   "install bootstrap command timed out after <limit>ms",
//   "install bootstrap command exited with status <status>: <output text>".
// The words "{node_id}", "{ability_root}", "{ability_source_root}" and "{ability_package_root}"
// in the command are replaced after splitting; the child also gets them as QUOR_NODE_ID,
// QUOR_ABILITY_ROOT, QUOR_ABILITY_SOURCE_ROOT and QUOR_ABILITY_PACKAGE_ROOT. `roots` must outlive
// the call.
asio::awaitable<std::optional<std::string>> run_install_bootstrap(
    std::map<std::string, std::string> metadata, std::string node_id,
    const MaterializedPackage& roots);

}  // namespace quor::runtime::capability
