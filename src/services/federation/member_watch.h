#pragma once
// A joined member runs the invocations its hub routes to it: it reads the hub's invocation
// stream, runs each invocation here (an ability function, a tool or a skill), one at a time in
// stream order, and reports how it ended.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "quor/v1/common.pb.h"
#include "quor/v1/federation.pb.h"
#include "runtime/sync/shutdown_token.h"
#include "services/common/operation.h"
#include "services/hub_link/hub_settings.h"

namespace quor::runtime {

struct RuntimeContext;

namespace federation {

// Target kinds of a federated invocation; any other value is an ability function.
inline constexpr std::int32_t kTargetKindTool = 2;
inline constexpr std::int32_t kTargetKindSkill = 3;

// How one invocation ended here, as it is reported to the hub.
struct LocalInvocationResult {
  std::string result_bytes;
  std::string result_content_type;
  std::string executed_on_node_id;
  std::optional<v1::Error> execution_error;
  std::int32_t state = 6;
};

// The failed result of a local operation that ended with a status instead of a reply.
LocalInvocationResult invocation_result_payload(const std::string& node_id, const Status& status);

// Whole seconds for the local tool or agent call: at least 1, rounded up.
std::int32_t local_timeout_seconds(std::int64_t timeout_ms);

// Runs one invocation here. Only invocations for a registered node of this runtime's federation
// tenant, in that tenant, are run; any other is answered as failed without running.
asio::awaitable<LocalInvocationResult> run_federated_invocation(
    const RuntimeContext& ctx, const hub_link::HubClientSettings& settings,
    v1::FederatedInvocation invocation);

// Reads the hub's invocation stream until the hub ends it or `cancel` fires between two
// invocations (both OK), or until a call to the hub fails (its status).
asio::awaitable<Status> federated_invocation_watch(const RuntimeContext& ctx,
                                                   hub_link::HubClientSettings settings,
                                                   hub_link::HubChannel channel,
                                                   std::string federation_id,
                                                   sync::ShutdownToken cancel);

}  // namespace federation
}  // namespace quor::runtime
