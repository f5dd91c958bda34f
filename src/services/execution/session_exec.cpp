// The session tool's exec action: one shell command line on the runtime's host.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/process/child_process.h"
#include "runtime/text.h"
#include "services/common/blocking.h"
#include "services/execution/session_bridge.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

namespace {

constexpr double kDefaultTimeoutSeconds = 30.0;
constexpr double kMinTimeoutSeconds = 0.1;
constexpr double kMaxTimeoutSeconds = 3600.0;
// Each output stream is kept up to this size; the rest is read and dropped.
constexpr std::size_t kOutputKept = 1024 * 1024;

nlohmann::json exec_error(std::string_view code, const std::string& message,
                          std::string_view entry) {
  nlohmann::json reply = session_error_reply(code, message);
  reply["entries"] = nlohmann::json::array({entry});
  return reply;
}

// The shortest decimal that reads back as `seconds`, without exponent: 30, 0.1, 2.5.
std::string seconds_text(double seconds) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buffer, end);
}

double timeout_seconds(const nlohmann::json& request) {
  const auto timeout = request.find("timeout");
  double seconds = kDefaultTimeoutSeconds;
  if (timeout != request.end() && timeout->is_number()) seconds = timeout->get<double>();
  // NaN cannot come out of JSON, but stay safe: it fails both comparisons.
  if (!(seconds >= kMinTimeoutSeconds)) seconds = kMinTimeoutSeconds;
  return std::min(seconds, kMaxTimeoutSeconds);
}

std::string decoded(const process::CapturedOutput& output) {
  std::string_view bytes = output.bytes;
  if (output.truncated) bytes = process::cut_utf8(bytes, bytes.size());
  return to_valid_utf8(bytes);
}

// A child ended by a signal reports 128 plus the signal, as shells do.
std::int32_t exit_code_of(const process::ExitStatus& status) {
  return status.kind == process::ExitStatus::Kind::code ? status.value : 128 + status.value;
}

}  // namespace

asio::awaitable<nlohmann::json> session_bridge_exec(const RuntimeContext& ctx,
                                                    const nlohmann::json& request) {
  const SessionBridgeConfig& config = ctx.state->config.session_bridge;
  if (!config.exec_enabled) {
    co_return exec_error("exec_disabled",
                         "exec action is disabled (set TOLVANE_SESSION_BRIDGE_EXEC_ENABLED=1 to "
                         "enable)",
                         "exec disabled");
  }
  const auto command_member = request.find("command");
  const std::string command = command_member != request.end() && command_member->is_string()
                                  ? command_member->get<std::string>()
                                  : std::string();
  if (trim_unicode(command).empty()) {
    co_return exec_error("bad_request", "missing 'command'", "missing 'command'");
  }
  const double timeout = timeout_seconds(request);

  std::string cwd;
  if (const auto cwd_member = request.find("cwd");
      cwd_member != request.end() && cwd_member->is_string()) {
    cwd = cwd_member->get<std::string>();
    auto task = run_blocking(ctx.blocking, [cwd] {
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(cwd, ec);
      return !cwd.empty() && std::filesystem::exists(status);
    });
    if (!co_await std::move(task)) {
      const std::string message = "cwd does not exist: " + cwd;
      co_return exec_error("bad_request", message, message);
    }
  }

  process::ChildSpec spec;
  spec.argv = {config.shell, "-c", command};
  spec.working_dir = cwd;
  spec.time_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout));
  spec.stdout_limit = kOutputKept;
  spec.stderr_limit = kOutputKept;
  const process::RunResult run = co_await process::run_child(std::move(spec));

  nlohmann::json reply;
  switch (run.end) {
    case process::RunEnd::timed_out:
      reply = session_error_reply("exec_timeout",
                                  "command timed out after " + seconds_text(timeout) + "s");
      reply["command"] = command;
      reply["entries"] = nlohmann::json::array({"timeout"});
      co_return reply;
    case process::RunEnd::start_failed:
    case process::RunEnd::wait_failed:
    case process::RunEnd::stopped: {
      const std::string message = "exec failed: " + run.error.message();
      reply = exec_error("exec_failed", message, message);
      reply["command"] = command;
      co_return reply;
    }
    case process::RunEnd::exited:
      break;
  }
  std::string out = decoded(run.out);
  std::string err = decoded(run.err);
  const std::int32_t exit_code = exit_code_of(run.status);
  const std::string both = out + err;
  reply = {{"command", command},
           {"exit_code", exit_code},
           {"ok", run.status.success()},
           {"stderr", err},
           {"stdout", out}};
  reply["entries"] =
      nlohmann::json::array({sanitize_entry(trim_unicode(both), config.entries_max_len)});
  co_return reply;
}

}  // namespace quor::runtime::execution
