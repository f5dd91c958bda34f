#pragma once
// The execution binding of an ability on a node: how a call of one of its functions runs. It is
// not stored: every execution reads it afresh from the metadata of the package behind the
// node's activated install of the capability, completed with that install's directories.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quor::runtime {

struct RuntimeState;

namespace execution {

inline constexpr std::string_view kHandlerKey = "quor.exec.handler";
inline constexpr std::string_view kCommandKey = "quor.exec.command";
inline constexpr std::string_view kTimeoutKey = "quor.exec.timeout_ms";
inline constexpr std::string_view kStreamTimeoutKey = "quor.exec.stream_timeout_ms";

// The built-in handlers.
inline constexpr std::string_view kSessionBridgeHandler = "session_bridge";
inline constexpr std::string_view kTakePhotoHandler = "take_photo";

inline constexpr std::uint64_t kDefaultTimeoutMs = 10000;
inline constexpr std::uint64_t kMinTimeoutMs = 100;
inline constexpr std::uint64_t kMaxTimeoutMs = 120000;
inline constexpr std::uint64_t kMaxStreamTimeoutMs = 3600000;

// A resolved binding has a handler, a command or both; none of its texts is blank.
struct ExecutionBinding {
  std::optional<std::string> handler;
  std::optional<std::string> command;
  std::optional<std::string> ability_root;
  std::optional<std::string> ability_source_root;
  std::optional<std::string> ability_package_root;
  // 100..=120000
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  // 100..=3600000
  std::uint64_t stream_timeout_ms = kDefaultTimeoutMs;
};

// The capability declares no way to run it on the node (or has no activated install there).
struct Unbound {};

// An activated install whose package cannot be found.
struct BindingError {
  std::string code;
  std::string message;
};

using BindingResolution = std::variant<ExecutionBinding, Unbound, BindingError>;

// The binding of the node's most recent activated install of `capability_name` (latest of
// install and activation time). Without any, "session_bridge" on a registered node that is
// online and in probation or healthy is bound to the built-in session tool. Reads only.
BindingResolution resolve_execution_binding(const RuntimeState& state, const std::string& node_id,
                                            const std::string& capability_name);

// A time-limit value: trimmed, one optional leading "+", ASCII digits fitting 64 bits; nothing
// for anything else.
std::optional<std::uint64_t> parse_binding_number(std::string_view value);

}  // namespace execution
}  // namespace quor::runtime
