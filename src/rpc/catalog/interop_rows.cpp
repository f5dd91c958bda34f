// The rows of quor.v1.Interop, in declaration order.

#include "quor/v1/interop.pb.h"
#include "rpc/catalog/services.h"
#include "services/interop/interop.h"

namespace quor::runtime::rpc::catalog {

// Builds the 13 Interop rows, 11 unary and 2 server streams, each wired to a handler from
// interop.h. all_rows gathers these tenth, after the rows from state_sync_rows and before the
// stream rows.
std::vector<MethodRow> interop_rows() {
  // Passed as the service name to every row below. A path that collides with any other row's path
  // makes the Catalog constructor throw std::logic_error.
  constexpr std::string_view kService = "quor.v1.Interop";
  // CallMCPToolStream reuses CallMcpToolRequest and StreamA2ATask reuses SendA2aTaskRequest, each
  // answering with its own streamed type. The method strings spell MCP and A2A in capitals, while
  // the types and handlers write Mcp/mcp and A2a/a2a. Keep each string exactly as written, because
  // find compares paths byte for byte.
  return {
      unary<v1::ListMcpToolsRequest, v1::ListMcpToolsResponse>(kService, "ListMCPTools",
                                                               interop::handle_list_mcp_tools),
      unary<v1::GetMcpToolDetailRequest, v1::GetMcpToolDetailResponse>(
          kService, "GetMCPToolDetail", interop::handle_get_mcp_tool_detail),
      unary<v1::CallMcpToolRequest, v1::CallMcpToolResponse>(kService, "CallMCPTool",
                                                             interop::handle_call_mcp_tool),
      server_stream<v1::CallMcpToolRequest, v1::McpToolStreamChunk>(
          kService, "CallMCPToolStream", interop::handle_call_mcp_tool_stream),
      unary<v1::GetA2aAgentCardRequest, v1::GetA2aAgentCardResponse>(
          kService, "GetA2AAgentCard", interop::handle_get_a2a_agent_card),
      unary<v1::ListA2aAgentsRequest, v1::ListA2aAgentsResponse>(kService, "ListA2AAgents",
                                                                 interop::handle_list_a2a_agents),
      unary<v1::SendA2aTaskRequest, v1::SendA2aTaskResponse>(kService, "SendA2ATask",
                                                             interop::handle_send_a2a_task),
      server_stream<v1::SendA2aTaskRequest, v1::StreamA2aTaskResponse>(
          kService, "StreamA2ATask", interop::handle_stream_a2a_task),
      unary<v1::BridgeCallRequest, v1::BridgeCallResponse>(kService, "BridgeCall",
                                                           interop::handle_bridge_call),
      unary<v1::BridgeMcpRequest, v1::BridgeMcpResponse>(kService, "BridgeMCP",
                                                         interop::handle_bridge_mcp),
      unary<v1::BridgeA2aRequest, v1::BridgeA2aResponse>(kService, "BridgeA2A",
                                                         interop::handle_bridge_a2a),
      unary<v1::BridgeSabrellinRequest, v1::BridgeSabrellinResponse>(
          kService, "BridgeSabrellin", interop::handle_bridge_sabrellin),
      unary<v1::BridgeTarnwickRequest, v1::BridgeTarnwickResponse>(kService, "BridgeTarnwick",
                                                                   interop::handle_bridge_tarnwick),
  };
}

}  // namespace quor::runtime::rpc::catalog
