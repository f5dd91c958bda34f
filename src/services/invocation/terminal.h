#pragma once
// Where every invocation the runtime runs itself ends: the terminal recording (stored state,
// idempotency publication, node counters, circuit outcome, event, wake-up, audit) and the
// synchronous reply built from it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "quor/v1/common.pb.h"
#include "services/common/operation.h"

namespace quor::v1 {
class InvokeResponse;
}  // namespace quor::v1

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// Who the call was and the reply values that pass through it unchanged.
struct TerminalStart {
  std::string invocation_id{};
  std::string request_id{};
  // The idempotency scope key; empty for a call without a key.
  std::string idempotency_key{};
  std::string tenant_id{};
  std::string node_id{};
  // The circuit is keyed by the node and the first non-empty of these two.
  std::string ability_name{};
  std::string function_name{};
  std::string scheduling_reason{};
  std::int64_t started_at_unix_ms = 0;
  v1::ResponseHeader header{};
  std::optional<v1::RateLimitInfo> rate_limit{};
  v1::SchedulingScore scheduling_score{};
  std::string policy_decision_id{};
};

struct TerminalRecord {
  TerminalStart call;
  // 5 completed or 6 failed.
  std::int32_t state = 5;
  std::string result;
  std::string result_content_type = "application/json";
  // Audit detail JSON; empty is audited as "{}".
  std::string detail_json;
  std::optional<v1::Error> error;
  // The circuit as it stood before this call's outcome was fed back.
  v1::CircuitBreakerStatus circuit;
};

// A completed record with an empty result and the circuit's current snapshot.
TerminalRecord new_terminal_record(const RuntimeContext& ctx, TerminalStart call);

// State 6, result emptied, content type "application/json", `error` in place of any earlier one.
void mark_terminal_failed(TerminalRecord& record, v1::Error error);

struct TerminalOutcome {
  std::int64_t elapsed_ms = 0;
  bool success = false;
};

// Records the end of the invocation; never fails. A record that was cancelled meanwhile stays
// cancelled: `record` then takes state 8 and the cancellation error, and neither the node's
// counters nor its circuit are charged for a run the caller cut short.
asio::awaitable<TerminalOutcome> record_invocation_terminal(const RuntimeContext& ctx,
                                                            TerminalRecord& record);

// Records the end, then builds the Invoke reply from the record.
asio::awaitable<v1::InvokeResponse> complete_invocation(const RuntimeContext& ctx,
                                                        TerminalRecord record);

// "QUOR_CANCELLED", "cancelled by caller", not retryable.
v1::Error error_cancelled_by_caller();

// Ends an admitted invocation whose call was unwound before its end was recorded (its caller
// went away, or the runtime stopped it): a record not yet ended becomes cancelled with
// error_cancelled_by_caller(), its completion time and its elapsed time, its key answers with it,
// and its end is announced, woken and audited ("invoke.failed") like any other. Neither the node
// nor the circuit is charged for a call its caller cut short. A record that already ended is left
// as it is.
asio::awaitable<void> record_abandoned_invocation(const RuntimeContext& ctx,
                                                  const std::string& invocation_id);

// UNAVAILABLE "circuit open".
Status status_circuit_open();
// PERMISSION_DENIED with `message`.
Status status_permission_denied(std::string message);
// INVALID_ARGUMENT with the error's message (its code and context are dropped).
Status decrypt_error_to_status(const v1::Error& error);

}  // namespace invocation
}  // namespace quor::runtime
