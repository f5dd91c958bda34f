/*
 * Calls one tool and lists a tenant's tools through the Interop service, and renders both as JSON.
 * encode_mcp_arguments picks the argument bytes, and sdk_call_mcp_tool builds and sends one
 * CallMCPTool message. call_mcp_tool wraps that call: it checks the request outside the session's
 * gate and makes the call inside it. list_mcp_tools sends a filter built from optional fields and
 * renders each returned entry with mcp_tool_summary_json.
 */
#include "control/capability/mcp_tools.h"

#include <utility>

#include "common/base64.h"
#include "common/result_envelope.h"
#include "control/sdk_operation.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// Label, method path and operation name for the envelope and the failure texts of tool calls.
constexpr SdkMethod kCallMcpTool{"sdk-call-mcp", "/quor.v1.Interop/CallMCPTool",
                                 "call_mcp_tool_json"};
constexpr SdkMethod kListMcpTools{"sdk-list-mcp", "/quor.v1.Interop/ListMCPTools",
                                  "list_mcp_tools"};

// Tool calls ask the runtime for this budget; the host cannot change it.
constexpr int kToolCallTimeoutSeconds = 30;

// Each ability field also appears under "capability_name" and "capability_version", with the same
// values.
json mcp_tool_summary_json(const v1::McpToolEntry& entry) {
  const v1::McpToolSpecSummary& summary = entry.summary();
  json node_ids = json::array();
  for (const auto& node_id : entry.node_ids()) node_ids.push_back(node_id);
  return {{"ability_name", entry.ability_name()},
          {"ability_version", entry.ability_version()},
          {"available_nodes", entry.available_nodes()},
          {"capability_name", entry.ability_name()},
          {"capability_version", entry.ability_version()},
          {"category", summary.category()},
          {"category_kind", summary.category_kind()},
          {"description", summary.description()},
          {"destructive_hint", summary.destructive_hint()},
          {"idempotent_hint", summary.idempotent_hint()},
          {"node_ids", std::move(node_ids)},
          {"open_world_hint", summary.open_world_hint()},
          {"read_only_hint", summary.read_only_hint()},
          {"tool_name", summary.tool_name()}};
}

}  // namespace

Expected<std::string> encode_mcp_arguments(const std::optional<std::string>& arguments_base64,
                                           const std::optional<nlohmann::json>& arguments_json) {
  if (arguments_base64) {
    // Base64 wins over JSON when both are given, and a decoding error names the field.
    auto decoded = decode_base64_standard(*arguments_base64);
    if (!decoded.ok()) {
      return Expected<std::string>::failure("invalid arguments_base64: " + decoded.error());
    }
    return std::move(decoded.value());
  }
  // With no arguments at all, an empty JSON object is sent.
  if (!arguments_json) return std::string("{}");
  try {
    // dump can throw, for instance on a string that is not valid UTF-8; that becomes a failure
    // instead of escaping.
    return arguments_json->dump();
  } catch (const json::exception& error) {
    return Expected<std::string>::failure(std::string("failed to encode arguments_json: ") +
                                          error.what());
  }
}

// "status" is the reply's state; the result itself is added in renderings chosen by its content
// type.
json mcp_tool_call_json(const v1::CallMcpToolResponse& reply) {
  json out = {{"ability_name", reply.ability_name()},
              {"capability_name", reply.ability_name()},
              {"elapsed_ms", reply.elapsed_ms()},
              {"is_error", reply.is_error()},
              {"result_content_type", reply.result_content_type()},
              {"selected_node_id", reply.selected_node_id()},
              {"status", reply.state()}};
  put_result_renderings(out, reply.result(), reply.result_content_type());
  return out;
}

Expected<v1::CallMcpToolResponse> sdk_call_mcp_tool(
    const BridgeSession& session, const std::string& tenant_id, const std::string& tool_name,
    std::string arguments, const std::optional<std::string>& target_node_id) {
  v1::CallMcpToolRequest message;
  message.set_tool_name(tool_name);
  message.set_arguments(std::move(arguments));
  if (target_node_id) {
    // The target names the tool again next to the pinned node.
    v1::InvocationTarget& target = *message.mutable_target();
    target.set_strategy(kPinnedStrategy);
    target.set_node_id(*target_node_id);
    target.mutable_mcp_tool()->set_tool_name(tool_name);
  }
  message.set_timeout_seconds(kToolCallTimeoutSeconds);
  const auto client = sdk_client_for_session(session);
  *message.mutable_envelope() = sdk::sdk_call_context(client, kCallMcpTool.label, tenant_id);
  v1::CallMcpToolResponse reply;
  // Sent as a unary call on the client with the method's path; a failure comes back as text.
  if (auto failure = sdk::sdk_unary_call(client, kCallMcpTool.path, message, reply)) {
    return Expected<v1::CallMcpToolResponse>::failure(std::move(*failure));
  }
  return reply;
}

OperationResult call_mcp_tool(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "tool_name"});
  if (!ids.ok()) return failed(ids);
  auto arguments =
      encode_mcp_arguments(request.text("arguments_base64"), request.json("arguments_json"));
  if (!arguments.ok()) return failed(arguments);
  const auto target_node_id = optional_trimmed(request, "target_node_id");
  // Ids and arguments are checked before the gate is taken; only the network call runs under it.
  return run_gated(session, [&]() -> OperationResult {
    auto reply = sdk_call_mcp_tool(session, ids.value()[0], ids.value()[1],
                                   std::move(arguments.value()), target_node_id);
    // The failure text gets the method's prefix through sdk_failure.
    if (!reply.ok()) return OperationResult::failure(sdk_failure(kCallMcpTool, reply.error()));
    return with_ok_true(mcp_tool_call_json(reply.value()));
  });
}

OperationResult list_mcp_tools(const records::Record& request, const BridgeSession& session) {
  auto tenant = required_text(request, "tenant_id");
  if (!tenant.ok()) return failed(tenant);
  v1::ListMcpToolsRequest message;
  // Absent filters are sent as empty strings, and an absent tag list adds no tags.
  message.set_name_pattern(optional_trimmed(request, "name_pattern").value_or(""));
  message.set_node_id(optional_trimmed(request, "node_id").value_or(""));
  for (auto& tag : request.text_list("tags").value_or(std::vector<std::string>{})) {
    message.add_tags(std::move(tag));
  }
  return gated_sdk_call<v1::ListMcpToolsResponse>(
      session, kListMcpTools, tenant.value(), std::move(message),
      [](const v1::ListMcpToolsResponse& reply) -> OperationResult {
        json tools = json::array();
        for (const auto& entry : reply.tools()) tools.push_back(mcp_tool_summary_json(entry));
        // "count" equals the number of entries in "tools".
        return json{{"count", tools.size()}, {"tools", std::move(tools)}};
      });
}

}  // namespace quor::bridge::capability
