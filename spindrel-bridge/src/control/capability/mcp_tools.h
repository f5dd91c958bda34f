#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "quor/v1/interop.pb.h"
#include "records/record.h"

// The tool operations behind the exports: calling one tool and listing the tools of a tenant,
// each one Interop method under the session's gate.
namespace quor::bridge::capability {

// Placement strategy sent with an explicit target node.
inline constexpr int kPinnedStrategy = 1;

// The bytes handed to a tool: "arguments_base64" decoded when present (even empty), else
// "arguments_json" written compactly, else "{}".
Expected<std::string> encode_mcp_arguments(const std::optional<std::string>& arguments_base64,
                                           const std::optional<nlohmann::json>& arguments_json);

// The view of one tool call's reply, without "ok".
nlohmann::json mcp_tool_call_json(const quor::v1::CallMcpToolResponse& reply);

// One CallMCPTool call (label "sdk-call-mcp", 30 s inside the message, no deadline); a present
// target node, even empty, sends a tool target. The reply, or the SDK failure text without
// an operation's prefix.
Expected<quor::v1::CallMcpToolResponse> sdk_call_mcp_tool(
    const BridgeSession& session, const std::string& tenant_id, const std::string& tool_name,
    std::string arguments, const std::optional<std::string>& target_node_id);

OperationResult call_mcp_tool(const records::Record& request, const BridgeSession& session);
OperationResult list_mcp_tools(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::capability
