#pragma once
// Executions running on this runtime, by invocation id, so that a cancellation can stop them.
// The executor races its execution against the handle's token:
//
//   RunningInvocation running = register_running(state, invocation_id);
//   auto which = co_await (execute_native(...) || running.token().wait());
//   if (which.index() == 1) { /* cancelled: the execution (and its child) was stopped */ }

#include <string>

#include "runtime/sync/shutdown_token.h"
#include "services/invocation/invocation_state.h"

namespace quor::runtime::invocation {

// Registered for its lifetime; moving it moves the registration.
class RunningInvocation {
 public:
  RunningInvocation(InvocationState& state, std::string invocation_id);
  RunningInvocation(RunningInvocation&& other) noexcept;
  RunningInvocation& operator=(RunningInvocation&&) = delete;
  RunningInvocation(const RunningInvocation&) = delete;
  RunningInvocation& operator=(const RunningInvocation&) = delete;
  ~RunningInvocation();

  const sync::ShutdownToken& token() const { return token_; }

 private:
  InvocationState* state_;
  std::string invocation_id_;
  std::uint64_t serial_;
  sync::ShutdownToken token_;
};

RunningInvocation register_running(InvocationState& state, std::string invocation_id);

// Cancels the registered execution of `invocation_id`; false when none runs here.
bool cancel_running(InvocationState& state, const std::string& invocation_id);

}  // namespace quor::runtime::invocation
