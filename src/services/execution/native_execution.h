#pragma once
// The one entry through which the invocation paths run an ability function: resolve the
// binding, run it, label the output. No admission and no recording: the callers do both.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "services/execution/execution_binding.h"
#include "services/execution/execution_outcome.h"

namespace quor::runtime {

struct RuntimeContext;

namespace execution {

inline constexpr std::string_view kContentTypeOctetStream = "application/octet-stream";
inline constexpr std::string_view kContentTypeJson = "application/json";

// An execution that ran: its outcome and the content type of its output, which follows the
// binding (a command's output is octet-stream, a handler's JSON), not the outcome.
struct Executed {
  ExecutionOutcome outcome;
  std::string content_type;
};

// Unbound: nothing ran. BindingError: the activated install has no package; nothing ran.
using NativeExecutionResult = std::variant<Unbound, BindingError, Executed>;

// Cancelling the caller stops the execution (a running child's process group is killed).
asio::awaitable<NativeExecutionResult> execute_native(const RuntimeContext& ctx,
                                                      std::string node_id,
                                                      std::string capability_name,
                                                      std::string function_name, std::string input);

// Runs a binding already resolved (see resolve_execution_binding); execute_native is this after
// the resolution. Cancelling the caller stops the execution. `binding` must outlive the call.
asio::awaitable<Executed> execute_binding(const RuntimeContext& ctx, std::string node_id,
                                          std::string capability_name, std::string function_name,
                                          std::string input, const ExecutionBinding& binding);

// What callers answer for an unbound capability:
// {"ability":..,"binding":"none","function":..,"invocation_id":..,"node_id":..,"ok":true}
std::string unbound_invocation_result(std::string_view node_id, std::string_view capability_name,
                                      std::string_view function_name,
                                      std::string_view invocation_id);

}  // namespace execution
}  // namespace quor::runtime
