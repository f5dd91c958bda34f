// The hand-off of an admitted Invoke whose node another runtime owns: the hub forwards it to the
// owner and answers with the outcome. Every way out ends in the terminal recording, like a local
// failure.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "quor/v1/federation.pb.h"
#include "services/common/errors.h"
#include "services/federation/federation_state.h"
#include "services/hub_link/hub_calls.h"
#include "services/hub_link/hub_connection_slot.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invoke_admitted.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// A call whose hop count has reached this limit is not dispatched: hop_count 3 still goes to the
// hub, while 4 fails with "(4 >= 4)".
constexpr std::uint32_t kHopLimit = 4;
constexpr const char* kDispatchPath = "/quor.v1.Federation/DispatchFederatedInvocation";

// Builds the hub request from the admitted Invoke plus the hub link's own runtime and federation
// ids.
v1::DispatchFederatedInvocationRequest dispatch_request(const AdmittedInvoke& admitted,
                                                        const hub_link::HubConnection& hub) {
  const v1::InvokeRequest& request = admitted.request;
  const v1::InvocationTarget& target = request.target();
  v1::DispatchFederatedInvocationRequest out;
  if (request.has_envelope()) *out.mutable_envelope() = request.envelope();
  out.set_source_runtime_id(hub.runtime_id);
  out.set_federation_id(hub.federation_id);
  out.set_source_invocation_id(admitted.start.invocation_id);
  out.set_target_node_id(admitted.start.node_id);
  // The ability name prefers the admitted start and falls back to the target. The function name
  // does the reverse: it prefers the request and falls back to the start.
  out.set_ability_name(admitted.start.ability_name.empty() ? target.ability_name()
                                                           : admitted.start.ability_name);
  out.set_function_name(request.function_name().empty() ? admitted.start.function_name
                                                        : request.function_name());
  out.set_arguments(request.arguments());
  out.set_content_type(request.content_type());
  *out.mutable_metadata() = request.metadata();
  // The hops the call has made so far; the hub adds its own when it dispatches.
  (*out.mutable_metadata())[std::string(kHopCountKey)] = std::to_string(admitted.hop_count);
  if (request.has_payload_ref()) *out.mutable_payload_ref() = request.payload_ref();
  if (request.has_content_envelope()) *out.mutable_content_envelope() = request.content_envelope();
  out.set_priority(admitted.priority);
  // The seconds are widened to 64 bits before the multiply and floored at one second: 0 gives 1000
  // ms, and 30 gives 30000 ms.
  out.set_timeout_ms(std::max<std::int64_t>(std::int64_t{request.timeout_seconds()} * 1000, 1000));
  // Without an envelope there is no idempotency key to carry, so the field stays empty.
  out.set_idempotency_key(request.has_envelope() ? request.envelope().idempotency_key() : "");
  // The target kind is 2 for an MCP tool, 3 for an A2A skill and 1 otherwise, and each kind fills
  // its own name fields.
  if (target.has_mcp_tool()) {
    out.set_target_kind(2);
    out.set_target_tool_name(target.mcp_tool().tool_name());
  } else if (target.has_a2a_skill()) {
    out.set_target_kind(3);
    out.set_target_skill_id(target.a2a_skill().skill_id());
    out.set_target_agent_id_hint(target.a2a_skill().target_agent_id());
  } else {
    out.set_target_kind(1);
  }
  return out;
}

// Every failure to reach the hub or to get its reply ends here. The result is a failed terminal
// record with the dispatch-failed code and a fixed reason in detail_json.
asio::awaitable<v1::InvokeResponse> dispatch_failed(const RuntimeContext& ctx, TerminalStart start,
                                                    std::string message) {
  TerminalRecord record = new_terminal_record(ctx, std::move(start));
  mark_terminal_failed(record,
                       error_new("QUOR_FEDERATION_DISPATCH_FAILED", std::move(message), true));
  record.detail_json = R"({"reason":"federation_dispatch_failed"})";
  auto completion = complete_invocation(ctx, std::move(record));
  co_return co_await std::move(completion);
}

}  // namespace

asio::awaitable<v1::InvokeResponse> run_federated_invoke(const RuntimeContext& ctx,
                                                         AdmittedInvoke admitted) {
  InvocationState& st = *ctx.state->invocation;
  // The hop limit is checked first, so a refused call is never marked running.
  if (admitted.hop_count >= kHopLimit) {
    // The scheduling reason is set on the start before it is moved into the terminal record.
    admitted.start.scheduling_reason = "federation_hop_limit_exceeded";
    TerminalRecord record = new_terminal_record(ctx, std::move(admitted.start));
    mark_terminal_failed(
        record, error_new("QUOR_FEDERATION_HOP_LIMIT_EXCEEDED",
                          "federation hop limit exceeded (" + std::to_string(admitted.hop_count) +
                              " >= " + std::to_string(kHopLimit) + ")",
                          false));
    record.detail_json = R"({"reason":"federation_hop_limit_exceeded"})";
    auto completion = complete_invocation(ctx, std::move(record));
    co_return co_await std::move(completion);
  }
  // The record moves to running only if a cancellation has not already set it to cancelled.
  update_invocation(st, admitted.start.invocation_id, [](InvocationRecord& r) {
    if (r.state != kInvocationCancelled) r.state = kInvocationRunning;
  });

  // The link is copied out and its lock released before the call: a session that ends during
  // the call does not affect it.
  auto reading = hub_link::current_hub_connection(*ctx.state->federation->hub_connection);
  std::optional<hub_link::HubConnection> hub = co_await std::move(reading);
  if (!hub) {
    auto failed =
        dispatch_failed(ctx, std::move(admitted.start),
                        "federated target selected but local runtime is not connected to a hub");
    co_return co_await std::move(failed);
  }

  // The configured hub timeout is raised to at least 10 seconds.
  const auto timeout = std::chrono::seconds(
      std::max<std::uint64_t>(ctx.state->config.federation_hub_request_timeout_seconds, 10));
  auto sent = hub_link::call_hub<v1::DispatchFederatedInvocationResponse>(
      hub->channel, kDispatchPath, dispatch_request(admitted, *hub).SerializeAsString(), timeout);
  auto answered = co_await std::move(sent);
  // A call with no reply fails, with the hub status text appended to the message.
  if (!answered.has_reply()) {
    auto failed =
        dispatch_failed(ctx, std::move(admitted.start),
                        "dispatch to hub failed: " + hub_link::hub_status_text(answered.status()));
    co_return co_await std::move(failed);
  }

  v1::DispatchFederatedInvocationResponse& answer = answered.reply();
  TerminalRecord record = new_terminal_record(ctx, std::move(admitted.start));
  // The hub's state, result and error are taken as sent; an empty content type becomes
  // application/json.
  record.state = answer.state();
  record.result = std::move(*answer.mutable_result());
  record.result_content_type =
      answer.result_content_type().empty() ? "application/json" : answer.result_content_type();
  if (answer.has_error()) record.error = answer.error();
  // The replace handler turns invalid UTF-8 in the runtime id into replacement characters instead
  // of letting dump throw.
  record.detail_json =
      nlohmann::json{{"mode", "federated"}, {"target_runtime_id", answer.target_runtime_id()}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto completion = complete_invocation(ctx, std::move(record));
  co_return co_await std::move(completion);
}

}  // namespace quor::runtime::invocation
