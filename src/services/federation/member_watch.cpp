/*
 * Runs the member side of federated invocation: a long-lived watch on the hub's invocation stream,
 * local execution of each invocation, and a report of its result back to the hub.
 * federated_invocation_watch reads one invocation, hands it to run_federated_invocation, and
 * awaits both the run and the report before reading the next, so invocations on one watch run one
 * after another. run_federated_invocation first rejects invocations not aimed at a node of the
 * configured tenant, then dispatches by target kind to an MCP tool call, an A2A task or native
 * function execution. Each path turns its outcome into a LocalInvocationResult, with failed local
 * calls mapped through invocation_result_payload.
 */
#include "services/federation/member_watch.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "quor/v1/interop.pb.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/execution/native_execution.h"
#include "services/hub_link/hub_calls.h"
#include "services/hub_link/hub_settings.h"
#include "services/interop/interop.h"
#include "services/invocation/target_resolution.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

using hub_link::await_channel_ready;
using hub_link::call_hub;
using hub_link::hub_request_envelope;
using hub_link::HubChannel;
using hub_link::HubClientSettings;
using hub_link::HubStream;

namespace {

constexpr const char* kWatchPath = "/quor.v1.Federation/WatchFederatedInvocations";
constexpr const char* kReportPath = "/quor.v1.Federation/ReportInvocationResult";
constexpr const char* kLocalFailure = "QUOR_FEDERATION_LOCAL_EXECUTION_FAILED";

// Errors built here are always marked retryable; only the misaddressed case in
// run_federated_invocation builds a non-retryable one.
v1::Error retryable_error(std::string code, std::string message) {
  return error_new(std::move(code), std::move(message), true);
}

// A failure result carries the JSON content type, the target node id and no result bytes.
LocalInvocationResult failed_result(const std::string& node_id, v1::Error error) {
  LocalInvocationResult result;
  result.result_content_type = std::string(execution::kContentTypeJson);
  result.executed_on_node_id = node_id;
  result.execution_error = std::move(error);
  result.state = 6;
  return result;
}

// The hub names the node; this runtime checks that the node is one of its own in the tenant it
// federates, and that the call runs in that tenant.
bool addressed_to_this_member(const RuntimeState& state, const HubClientSettings& settings,
                              const v1::FederatedInvocation& invocation) {
  // The invocation's tenant must equal the configured one, and the named node must exist in the
  // control plane under that tenant. A node registered under another tenant is treated like an
  // unknown one.
  if (invocation.tenant_id() != settings.tenant_id) return false;
  return state.control_plane->nodes.with_entry_read(
      invocation.target_node_id(), [&](const NodeRecord* record) {
        return record != nullptr && record->node.tenant_id() == settings.tenant_id;
      });
}

// Only request id, tenant, principal and a fresh trace id are set; each local call gets a new
// trace id.
v1::Envelope local_envelope(const v1::FederatedInvocation& invocation, std::string request_id) {
  v1::Envelope envelope;
  envelope.set_request_id(std::move(request_id));
  envelope.set_tenant_id(invocation.tenant_id());
  envelope.set_principal_id(invocation.principal_id());
  envelope.set_trace_id(new_hyphenated_id("trace"));
  return envelope;
}

template <typename Reply>
LocalInvocationResult result_of(Outcome<Reply>& outcome, const std::string& node_id) {
  // Without a reply, the call's status is mapped to a failure result. outcome is taken by
  // non-const reference because the reply's result bytes are moved out of it.
  if (!outcome.has_reply()) return invocation_result_payload(node_id, outcome.status());
  Reply& reply = outcome.reply();
  LocalInvocationResult result;
  result.result_bytes = std::move(*reply.mutable_result());
  result.result_content_type = reply.result_content_type();
  // The executing node is the one the reply reports as selected, which may differ from the
  // invocation's target.
  result.executed_on_node_id = reply.selected_node_id();
  if (reply.has_error()) result.execution_error = reply.error();
  result.state = reply.state();
  return result;
}

asio::awaitable<LocalInvocationResult> run_tool(const RuntimeContext& ctx,
                                                v1::FederatedInvocation invocation) {
  // The prefix keeps this local request id apart from the skill path's id for the same federated
  // invocation.
  const std::string id = "fed-mcp-" + invocation.federated_invocation_id();
  v1::CallMcpToolRequest request;
  *request.mutable_envelope() = local_envelope(invocation, id);
  // An empty target tool name falls back to the function name.
  request.set_tool_name(invocation.target_tool_name().empty() ? invocation.function_name()
                                                              : invocation.target_tool_name());
  request.set_arguments(invocation.argument_bytes());
  v1::InvocationTarget& target = *request.mutable_target();
  target.set_node_id(invocation.target_node_id());
  target.set_ability_name(invocation.ability_name());
  target.set_strategy(1);
  request.set_timeout_seconds(local_timeout_seconds(invocation.timeout_ms()));
  OperationContext call;
  auto calling = interop::handle_call_mcp_tool(ctx, std::move(request), call);
  auto outcome = co_await std::move(calling);
  co_return result_of(outcome, invocation.target_node_id());
}

asio::awaitable<LocalInvocationResult> run_skill(const RuntimeContext& ctx,
                                                 v1::FederatedInvocation invocation) {
  const std::string id = "fed-a2a-" + invocation.federated_invocation_id();
  v1::SendA2aTaskRequest request;
  *request.mutable_envelope() = local_envelope(invocation, id);
  // A non-empty agent hint takes precedence over the target node id. The prefixed id serves as
  // both the request id and the task id.
  request.set_target_agent_id(invocation.target_agent_id_hint().empty()
                                  ? invocation.target_node_id()
                                  : invocation.target_agent_id_hint());
  request.set_task_id(id);
  request.set_skill_id(invocation.target_skill_id());
  request.set_input(invocation.argument_bytes());
  request.set_timeout_seconds(local_timeout_seconds(invocation.timeout_ms()));
  OperationContext call;
  auto sending = interop::handle_send_a2a_task(ctx, std::move(request), call);
  auto outcome = co_await std::move(sending);
  co_return result_of(outcome, invocation.target_node_id());
}

asio::awaitable<LocalInvocationResult> run_function(const RuntimeContext& ctx,
                                                    v1::FederatedInvocation invocation) {
  const std::string& node_id = invocation.target_node_id();
  // target.target_key is used only in the unbound error message; the call itself passes node,
  // ability and function separately.
  const invocation::ExecutionTarget target = invocation::new_execution_target(
      node_id, invocation.ability_name(), invocation.function_name());
  auto run =
      execution::execute_native(ctx, target.node_id, target.ability_name, target.function_name,
                                std::move(*invocation.mutable_argument_bytes()));
  execution::NativeExecutionResult ran = co_await std::move(run);
  // There are three outcomes. No activated binding and a binding error both become retryable
  // failures, the first under the local-failure code and the second under the binding's own code
  // and message.
  if (std::holds_alternative<execution::Unbound>(ran)) {
    co_return failed_result(
        node_id, retryable_error(kLocalFailure,
                                 "no activated binding found for target: " + target.target_key));
  }
  if (auto* binding = std::get_if<execution::BindingError>(&ran)) {
    co_return failed_result(node_id, retryable_error(binding->code, binding->message));
  }
  // Past the two checks the variant must hold Executed; std::get would throw otherwise.
  auto& executed = std::get<execution::Executed>(ran);
  LocalInvocationResult result;
  result.result_bytes = std::move(executed.outcome.output);
  result.result_content_type = std::move(executed.content_type);
  result.executed_on_node_id = node_id;
  result.execution_error = std::move(executed.outcome.error);
  result.state = static_cast<std::int32_t>(executed.outcome.state);
  co_return result;
}

// The deadline is computed on each call, so every readiness wait gets a full window. A configured
// timeout of 0 gives 1 second.
std::chrono::steady_clock::time_point ready_deadline(const RuntimeConfig& config) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(
                                                config.federation_hub_connect_timeout_seconds, 1));
}

Status not_ready() { return Status(StatusCode::UNKNOWN, "hub channel is not ready"); }

}  // namespace

// Four status codes get their own error codes; every other code becomes the generic local-failure
// code. The status message is kept and the error is always retryable.
LocalInvocationResult invocation_result_payload(const std::string& node_id, const Status& status) {
  std::string code;
  switch (status.code) {
    case StatusCode::INVALID_ARGUMENT:
      code = "QUOR_INVALID_ARGUMENT";
      break;
    case StatusCode::DEADLINE_EXCEEDED:
      code = "QUOR_FEDERATION_TIMEOUT";
      break;
    case StatusCode::NOT_FOUND:
      code = "QUOR_FEDERATION_TARGET_NOT_FOUND";
      break;
    case StatusCode::RESOURCE_EXHAUSTED:
      code = "QUOR_RESOURCE_EXHAUSTED";
      break;
    default:
      code = kLocalFailure;
  }
  return failed_result(node_id, retryable_error(std::move(code), status.message));
}

// Rounds up to whole seconds with a floor of one second: 1500 ms gives 2, 2000 gives 2, and 0 or a
// negative value gives 1.
std::int32_t local_timeout_seconds(std::int64_t timeout_ms) {
  return static_cast<std::int32_t>((std::max<std::int64_t>(timeout_ms, 1000) + 999) / 1000);
}

asio::awaitable<LocalInvocationResult> run_federated_invocation(
    const RuntimeContext& ctx, const HubClientSettings& settings,
    v1::FederatedInvocation invocation) {
  if (!addressed_to_this_member(*ctx.state, settings, invocation)) {
    co_return failed_result(
        invocation.target_node_id(),
        error_new("QUOR_FEDERATION_TARGET_NOT_FOUND",
                  "target node is not a node of this runtime's federation tenant: " +
                      invocation.target_node_id(),
                  false));
  }
  // Any target kind other than tool or skill, unknown values included, runs as a native function.
  switch (invocation.target_kind()) {
    case kTargetKindTool: {
      auto run = run_tool(ctx, std::move(invocation));
      co_return co_await std::move(run);
    }
    case kTargetKindSkill: {
      auto run = run_skill(ctx, std::move(invocation));
      co_return co_await std::move(run);
    }
    default: {
      auto run = run_function(ctx, std::move(invocation));
      co_return co_await std::move(run);
    }
  }
}

asio::awaitable<Status> federated_invocation_watch(const RuntimeContext& ctx,
                                                   HubClientSettings settings, HubChannel channel,
                                                   std::string federation_id,
                                                   sync::ShutdownToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  const RuntimeConfig& config = ctx.state->config;
  v1::WatchFederatedInvocationsRequest request;
  *request.mutable_envelope() = hub_request_envelope(settings, "watch");
  request.set_runtime_id(settings.runtime_id);
  request.set_federation_id(federation_id);
  // The watch opens only once the channel is ready within the connect timeout; otherwise it ends
  // with an UNKNOWN status.
  auto ready = await_channel_ready(channel, ready_deadline(config));
  if (!co_await std::move(ready)) co_return not_ready();
  HubStream stream(channel, kWatchPath, request.SerializeAsString());

  for (;;) {
    v1::FederatedInvocation invocation;
    // The read races cancellation; index 1 means cancellation finished first, and the watch ends
    // with OK.
    auto read = co_await (stream.next_message(&invocation) || cancel.wait());
    if (read.index() == 1) co_return Status::OK;
    const HubStream::Read& step = std::get<0>(read);
    // A normal end of stream also returns OK, while a failed read returns the stream's own status.
    if (step.kind == HubStream::Read::end) co_return Status::OK;
    if (step.kind == HubStream::Read::failed) co_return step.status;

    v1::FederatedInvocationResultRequest report;
    report.set_federated_invocation_id(invocation.federated_invocation_id());
    // The start time is taken before the run and the completion time after it, both from the
    // runtime clock.
    report.set_started_at_unix_ms(ctx.clock->now_unix_ms());
    auto run = run_federated_invocation(ctx, settings, std::move(invocation));
    LocalInvocationResult result = co_await std::move(run);

    *report.mutable_envelope() = hub_request_envelope(settings, "report");
    report.set_runtime_id(settings.runtime_id);
    report.set_state(result.state);
    if (result.execution_error) *report.mutable_execution_error() = *result.execution_error;
    report.set_executed_on_node_id(result.executed_on_node_id);
    report.set_result_bytes(std::move(result.result_bytes));
    report.set_result_content_type(result.result_content_type);
    report.set_completed_at_unix_ms(ctx.clock->now_unix_ms());
    // The channel is rechecked before each report, since a run may take long; if it is not ready,
    // the watch ends and this result goes unreported.
    auto still_ready = await_channel_ready(channel, ready_deadline(config));
    if (!co_await std::move(still_ready)) co_return not_ready();
    // The hub's answer is not looked at: a refused report leaves the hub's wait to its deadline.
    auto sent = call_hub<v1::FederatedInvocationResultResponse>(
        channel, kReportPath, report.SerializeAsString(), hub_link::hub_request_timeout(config));
    auto answered = co_await std::move(sent);
    // Only a transport failure on the report ends the watch, with its status; any reply continues
    // to the next read.
    if (!answered.has_reply()) co_return answered.status();
  }
}

}  // namespace quor::runtime::federation
