#pragma once
// MCP tool calls for a tool on a node of another runtime of the federation: dispatched through
// the hub-side dispatch to the member owning the node, answered with the member's result.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "quor/v1/interop.pb.h"
#include "services/federation/federation_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace interop {

// Nothing when the node is no federated node of the caller's tenant; otherwise the complete
// reply, whatever became of the call (completed, failed, timed out, record lost). `timeout_ms`
// is what the caller asked for; the wait is at least 1 s and at most the federation request
// time-out.
asio::awaitable<std::optional<v1::CallMcpToolResponse>> federated_tool_dispatch(
    const RuntimeContext& ctx, std::optional<std::uint64_t> timeout_ms, std::string caller_tenant,
    std::string target_node_id, std::string tool_name, std::string arguments,
    std::optional<v1::Envelope> envelope);

// The reply made from a federated invocation record under the header status `status`.
v1::CallMcpToolResponse federated_tool_reply(const v1::Envelope* envelope, std::string_view status,
                                             const std::string& target_node_id,
                                             const std::string& ability_name,
                                             const federation::FederatedInvocationRecord& record);

}  // namespace interop
}  // namespace quor::runtime
