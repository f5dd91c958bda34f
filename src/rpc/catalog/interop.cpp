// The rows of quor.v1.Interop, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/interop.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

// Builds the 13 Interop rows, 11 unary and 2 server streams, and none of them is given an
// operation. That is why only interop.pb.h and services.h are included, with no service header.
std::vector<MethodRow> interop_rows() {
  constexpr std::string_view kService = "quor.v1.Interop";
  // Both stream rows reuse a unary method's request type: CallMCPToolStream takes
  // CallMcpToolRequest and StreamA2ATask takes SendA2aTaskRequest. Each answers with its own chunk
  // or stream-response type. The method names capitalise MCP and A2A, while the type names write
  // Mcp and A2a.
  return {
      unary<v1::ListMcpToolsRequest, v1::ListMcpToolsResponse>(kService, "ListMCPTools"),
      unary<v1::GetMcpToolDetailRequest, v1::GetMcpToolDetailResponse>(kService,
                                                                       "GetMCPToolDetail"),
      unary<v1::CallMcpToolRequest, v1::CallMcpToolResponse>(kService, "CallMCPTool"),
      server_stream<v1::CallMcpToolRequest, v1::McpToolStreamChunk>(kService, "CallMCPToolStream"),
      unary<v1::GetA2aAgentCardRequest, v1::GetA2aAgentCardResponse>(kService, "GetA2AAgentCard"),
      unary<v1::ListA2aAgentsRequest, v1::ListA2aAgentsResponse>(kService, "ListA2AAgents"),
      unary<v1::SendA2aTaskRequest, v1::SendA2aTaskResponse>(kService, "SendA2ATask"),
      server_stream<v1::SendA2aTaskRequest, v1::StreamA2aTaskResponse>(kService, "StreamA2ATask"),
      unary<v1::BridgeCallRequest, v1::BridgeCallResponse>(kService, "BridgeCall"),
      unary<v1::BridgeMcpRequest, v1::BridgeMcpResponse>(kService, "BridgeMCP"),
      unary<v1::BridgeA2aRequest, v1::BridgeA2aResponse>(kService, "BridgeA2A"),
      unary<v1::BridgeSabrellinRequest, v1::BridgeSabrellinResponse>(kService, "BridgeSabrellin"),
      unary<v1::BridgeTarnwickRequest, v1::BridgeTarnwickResponse>(kService, "BridgeTarnwick"),
  };
}

}  // namespace quor::runtime::rpc::catalog
