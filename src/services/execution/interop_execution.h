#pragma once
// An ability execution on behalf of the Interop service's tool calls and skill tasks, governed
// like an invocation: an execution id, admission by the rate limiter and the circuit breaker, an
// invocation record while it runs, circuit bookkeeping and one "interop.invoke" audit entry.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

struct RuntimeContext;

namespace execution {

struct InteropExecutionResult {
  // Empty when admission refused the call.
  std::string output;
  std::string invocation_id;
  // 0 when admission refused the call.
  std::int64_t elapsed_ms = 0;
  // 5 completed or 6 failed.
  std::uint32_t state = 6;
  std::optional<v1::Error> error;
};

// Every refusal and failure is expressed in `state` and `error`; completes after the audit entry
// has been appended.
asio::awaitable<InteropExecutionResult> execute_interop_call(const RuntimeContext& ctx,
                                                             std::string node_id,
                                                             std::string capability,
                                                             std::string function,
                                                             std::string input);

}  // namespace execution
}  // namespace quor::runtime
