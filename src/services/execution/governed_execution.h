#pragma once
// What the interop execution wrappers (whole and streamed) share around one execution: the
// execution id, admission by the rate limiter and the circuit breaker, the invocation record
// they keep while it runs, and the bookkeeping once it ended (record, circuit, audit).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "services/execution/execution_binding.h"
#include "services/execution/execution_outcome.h"

namespace quor::runtime {

struct RuntimeContext;
struct RuntimeState;
class Clock;

namespace execution {

// One governed execution: a node, a capability and a function.
struct GovernedRun {
  std::string node_id;
  std::string capability;
  std::string function;
  // "inv-" and a UUID, made before admission so that even a refused call has one.
  std::string invocation_id;
  // The node's tenant, or empty when the node is not registered.
  std::string tenant_id;
  std::int64_t start_unix_ms = 0;
};

// Takes the start time, makes the execution id and reads the node's tenant.
GovernedRun start_governed_run(const RuntimeContext& ctx, std::string node_id,
                               std::string capability, std::string function);

// Who asks the circuit breaker about a run: the run itself, or its caller, which checked it
// just before (a second check would refuse the very call a half-open breaker admitted).
enum class CircuitAdmission { by_run, by_caller };

// Nothing when the call is admitted; else its refusal: QUOR_RATE_LIMITED against the one
// default window (no envelope) or, unless the caller asked the breaker, QUOR_CIRCUIT_OPEN for
// the node and capability, both retryable. A refused call leaves no record, audit entry or
// circuit count.
std::optional<v1::Error> admit_governed_run(const RuntimeContext& ctx, const GovernedRun& run,
                                            CircuitAdmission circuit = CircuitAdmission::by_run);

// Ends the record of a run that is unwound before it finished (its call was cancelled, or the
// runtime stopped while it ran): cancelled, with QUOR_CANCELLED. A record that already reached
// a terminal state is left as it is.
class RunningRecordGuard {
 public:
  RunningRecordGuard(const RuntimeContext& ctx, std::string invocation_id);
  ~RunningRecordGuard();
  RunningRecordGuard(const RunningRecordGuard&) = delete;
  RunningRecordGuard& operator=(const RunningRecordGuard&) = delete;

 private:
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<const Clock> clock_;
  std::string invocation_id_;
};

// Stores the invocation record in state running, with `reason_prefix` and the capability as its
// reason and "application/json" as its content type. The record stays running only as long as
// the returned guard: keep it until the run has finished.
[[nodiscard]] std::unique_ptr<RunningRecordGuard> insert_running_record(
    const RuntimeContext& ctx, const GovernedRun& run, std::string_view reason_prefix);

// The outcome of a binding error: `failure_result_json` of its message, failed, with the
// binding's code and message, not retryable.
ExecutionOutcome binding_error_outcome(const GovernedRun& run, const BindingError& error);

// Milliseconds since the run started, by the runtime clock.
std::int64_t governed_elapsed_ms(const RuntimeContext& ctx, const GovernedRun& run);

// Updates the record (when still present), counts the circuit result and appends the
// "interop.invoke" audit entry; `streaming` adds "streaming":true to its detail.
asio::awaitable<void> finish_governed_run(const RuntimeContext& ctx, const GovernedRun& run,
                                          const ExecutionOutcome& outcome, std::int64_t elapsed_ms,
                                          bool streaming);

}  // namespace execution
}  // namespace quor::runtime
