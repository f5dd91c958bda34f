// Federated MCP tool calls.

#include "services/interop/federated_tools.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/hub_link/federated_dispatch.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// Log target used for the debug message on tenant mismatch.
constexpr std::string_view kFederationTarget = "quor_runtime::services::interop::federation";
// Used when the caller gives no timeout, then still capped by the configured bound.
constexpr std::uint64_t kDefaultWaitMs = 60000;
constexpr std::uint64_t kShortestWaitMs = 1000;
// The member resolves the target by tool name.
constexpr std::int32_t kTargetKindMcpTool = 2;

// The first ability of the node offering the tool, as an MCP tool or else as a function; the
// tool name itself when none does.
std::string ability_for_tool(const v1::FederatedNodeEntry& row, const std::string& tool_name) {
  // Abilities are tried in order and the first whose MCP tools or function names contain the tool
  // wins.
  for (const v1::FederatedAbilitySummary& ability : row.abilities()) {
    const auto& tools = ability.mcp_tools();
    const auto& functions = ability.function_names();
    if (std::any_of(tools.begin(), tools.end(),
                    [&](const auto& tool) { return tool.tool_name() == tool_name; }) ||
        std::find(functions.begin(), functions.end(), tool_name) != functions.end()) {
      return ability.ability_name();
    }
  }
  return tool_name;
}

std::uint64_t effective_wait_ms(const RuntimeContext& ctx, std::optional<std::uint64_t> asked) {
  // A configured timeout of 0 counts as 1 s, so the bound is never below kShortestWaitMs.
  const std::uint64_t bound_seconds =
      std::max<std::uint64_t>(ctx.state->config.federation_hub_request_timeout_seconds, 1);
  // Saturates instead of overflowing when converting seconds to milliseconds.
  const std::uint64_t bound = bound_seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : bound_seconds * 1000;
  const std::uint64_t wait = asked.value_or(kDefaultWaitMs);
  // With a 30 s config: asked 500 gives 1000; none gives min(60000, 30000) = 30000; asked 120000
  // gives 30000.
  return wait < kShortestWaitMs ? kShortestWaitMs : std::min(wait, bound);
}

v1::CallMcpToolResponse recordless_reply(const v1::Envelope* envelope, std::string_view status,
                                         std::uint32_t state, const std::string& target_node_id,
                                         const std::string& ability_name, v1::Error error) {
  // Reply with no result or elapsed time, built when no record holds the outcome; it is always
  // flagged as an error.
  v1::CallMcpToolResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, status);
  reply.set_state(static_cast<std::int32_t>(state));
  reply.set_is_error(true);
  reply.set_selected_node_id(target_node_id);
  reply.set_ability_name(ability_name);
  *reply.mutable_error() = std::move(error);
  return reply;
}

}  // namespace

v1::CallMcpToolResponse federated_tool_reply(const v1::Envelope* envelope, std::string_view status,
                                             const std::string& target_node_id,
                                             const std::string& ability_name,
                                             const federation::FederatedInvocationRecord& record) {
  v1::CallMcpToolResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, status);
  reply.set_state(static_cast<std::int32_t>(record.state));
  reply.set_result(record.result_bytes);
  reply.set_result_content_type(record.result_content_type);
  // Every state other than completed, failed or timed out alike, is reported as an error.
  reply.set_is_error(record.state != federation::kFederatedCompleted);
  reply.set_elapsed_ms(saturating_sub(record.completed_at_unix_ms, record.created_at_unix_ms));
  reply.set_selected_node_id(target_node_id);
  reply.set_ability_name(ability_name);
  if (record.execution_error) *reply.mutable_error() = *record.execution_error;
  return reply;
}

asio::awaitable<std::optional<v1::CallMcpToolResponse>> federated_tool_dispatch(
    const RuntimeContext& ctx, std::optional<std::uint64_t> timeout_ms, std::string caller_tenant,
    std::string target_node_id, std::string tool_name, std::string arguments,
    std::optional<v1::Envelope> envelope) {
  // An unknown node yields nothing, so the caller can handle the tool some other way.
  const auto row = federation::lookup_node_record(*ctx.state->federation, target_node_id);
  if (!row) co_return std::nullopt;
  const std::string& node_tenant = row->node().tenant_id();
  // An empty caller tenant skips the check and may reach a node of any tenant.
  if (!caller_tenant.empty() && caller_tenant != node_tenant) {
    QUOR_LOG_DEBUG(kFederationTarget, "federation: tenant scope mismatch",
                   {{"target_node_id", target_node_id},
                    {"caller_tenant_id", caller_tenant},
                    {"node_tenant_id", node_tenant}});
    co_return std::nullopt;
  }
  const std::string ability_name = ability_for_tool(*row, tool_name);
  // Points into the coroutine's own copy of the envelope, which lives as long as every reply built
  // below.
  const v1::Envelope* env = envelope ? &*envelope : nullptr;
  const std::uint64_t wait_ms = effective_wait_ms(ctx, timeout_ms);

  v1::FederatedInvocation invocation;
  // The same id is sent with the invocation and used to await and expire its result, so they must
  // match.
  const std::string id = new_hyphenated_id("fedinv");
  invocation.set_federated_invocation_id(id);
  invocation.set_source_runtime_id(ctx.state->runtime_id);
  invocation.set_source_invocation_id(new_hyphenated_id("inv"));
  invocation.set_target_node_id(target_node_id);
  invocation.set_ability_name(ability_name);
  invocation.set_tenant_id(caller_tenant);
  invocation.set_principal_id(envelope_principal_id(env));
  invocation.set_function_name(tool_name);
  invocation.set_argument_bytes(std::move(arguments));
  invocation.set_content_type("application/json");
  invocation.set_timeout_ms(static_cast<std::int64_t>(wait_ms));
  invocation.set_priority(3);
  invocation.set_target_kind(kTargetKindMcpTool);
  invocation.set_terminal(false);
  invocation.set_target_tool_name(tool_name);
  // Dispatch happens before the wait so the result can arrive while this coroutine waits.
  hub_link::dispatch_to_owner_runtime(ctx, std::move(invocation));

  auto record =
      co_await hub_link::await_federated_result(ctx, id, std::chrono::milliseconds(wait_ms));
  if (!record) {
    co_return recordless_reply(
        env, "failed", federation::kFederatedFailed, target_node_id, ability_name,
        error_new("QUOR_FEDERATION_STATE_LOST", "federated invocation record lost", true));
  }
  if (record->state == federation::kFederatedCompleted) {
    co_return federated_tool_reply(env, "completed", target_node_id, ability_name, *record);
  }
  // Other terminal states are reported as failed with the record's own error; a timed-out or
  // still-pending record goes on to expiry.
  if (federation::is_terminal_federated_state(record->state) &&
      record->state != federation::kFederatedTimedOut) {
    co_return federated_tool_reply(env, "failed", target_node_id, ability_name, *record);
  }
  // Settles a record still open at the deadline; if nothing is returned, a timed-out reply with
  // the standard timeout error is made instead.
  auto expired = hub_link::expire_federated_invocation(ctx, id);
  if (!expired) {
    co_return recordless_reply(env, "timed_out", federation::kFederatedTimedOut, target_node_id,
                               ability_name, hub_link::federation_timeout_error());
  }
  const std::uint32_t state = expired->record.state;
  // The record may have finished just before expiry, so its own state picks the header status.
  const std::string_view status = state == federation::kFederatedTimedOut    ? "timed_out"
                                  : state == federation::kFederatedCompleted ? "completed"
                                                                             : "failed";
  co_return federated_tool_reply(env, status, target_node_id, ability_name, expired->record);
}

}  // namespace quor::runtime::interop
