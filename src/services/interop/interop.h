/*
 * Declares the Interop handlers. Unary operations return an Outcome of their response message.
 * Streamed ones push chunks into a ServerSink and report only a Status. Every handler takes the
 * runtime context by const reference, its request by value, and an OperationContext by mutable
 * reference.
 */
#pragma once
// The Interop service: activated capabilities as tools and agents (listing, details, cards),
// tool calls and agent tasks (whole and streamed), and the protocol bridge calls. Each operation
// is a plain coroutine over RuntimeState, callable in-process.

#include <asio/awaitable.hpp>

#include "quor/v1/interop.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

// Forward declaration only; the handlers take the context by reference, so its full definition is
// not needed here.
struct RuntimeContext;

namespace interop {

asio::awaitable<Outcome<v1::ListMcpToolsResponse>> handle_list_mcp_tools(
    const RuntimeContext& ctx, v1::ListMcpToolsRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::GetMcpToolDetailResponse>> handle_get_mcp_tool_detail(
    const RuntimeContext& ctx, v1::GetMcpToolDetailRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::CallMcpToolResponse>> handle_call_mcp_tool(
    const RuntimeContext& ctx, v1::CallMcpToolRequest request, OperationContext& call);

// Takes the same request type as handle_call_mcp_tool, but results go out as McpToolStreamChunk
// messages through the sink, and the returned Status carries only the final outcome.
asio::awaitable<Status> handle_call_mcp_tool_stream(const RuntimeContext& ctx,
                                                    v1::CallMcpToolRequest request,
                                                    OperationContext& call,
                                                    ServerSink<v1::McpToolStreamChunk>& sink);

asio::awaitable<Outcome<v1::GetA2aAgentCardResponse>> handle_get_a2a_agent_card(
    const RuntimeContext& ctx, v1::GetA2aAgentCardRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::ListA2aAgentsResponse>> handle_list_a2a_agents(
    const RuntimeContext& ctx, v1::ListA2aAgentsRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::SendA2aTaskResponse>> handle_send_a2a_task(
    const RuntimeContext& ctx, v1::SendA2aTaskRequest request, OperationContext& call);

// Shares SendA2aTaskRequest with handle_send_a2a_task; progress goes to the sink as
// StreamA2aTaskResponse messages.
asio::awaitable<Status> handle_stream_a2a_task(const RuntimeContext& ctx,
                                               v1::SendA2aTaskRequest request,
                                               OperationContext& call,
                                               ServerSink<v1::StreamA2aTaskResponse>& sink);

// Each bridge variant has its own request and response pair and returns an Outcome like the other
// unary handlers.
asio::awaitable<Outcome<v1::BridgeCallResponse>> handle_bridge_call(const RuntimeContext& ctx,
                                                                    v1::BridgeCallRequest request,
                                                                    OperationContext& call);

asio::awaitable<Outcome<v1::BridgeMcpResponse>> handle_bridge_mcp(const RuntimeContext& ctx,
                                                                  v1::BridgeMcpRequest request,
                                                                  OperationContext& call);

asio::awaitable<Outcome<v1::BridgeA2aResponse>> handle_bridge_a2a(const RuntimeContext& ctx,
                                                                  v1::BridgeA2aRequest request,
                                                                  OperationContext& call);

asio::awaitable<Outcome<v1::BridgeSabrellinResponse>> handle_bridge_sabrellin(
    const RuntimeContext& ctx, v1::BridgeSabrellinRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::BridgeTarnwickResponse>> handle_bridge_tarnwick(
    const RuntimeContext& ctx, v1::BridgeTarnwickRequest request, OperationContext& call);

}  // namespace interop
}  // namespace quor::runtime
