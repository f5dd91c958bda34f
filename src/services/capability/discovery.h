#pragma once
// Capability discovery of the CapabilityLifecycle service: read-only questions about the caller's
// installs, answered from the install and node registries. Nothing is changed, audited or
// announced. Items come in the registry's walk order, which callers must not rely on.

#include <asio/awaitable.hpp>
#include <string_view>

#include "services/common/operation.h"

namespace quor::v1 {
class QueryCapabilitiesRequest;
class QueryCapabilitiesResponse;
class ResolveCapabilityRequest;
class ResolveCapabilityResponse;
class ListNodeCapabilitiesRequest;
class ListNodeCapabilitiesResponse;
}  // namespace quor::v1

namespace quor::runtime {
struct RuntimeContext;
}  // namespace quor::runtime

namespace quor::runtime::capability {

// Whether `name` matches a capability name pattern: an empty pattern or "*" matches every name,
// a pattern ending in "*" every name that begins with the rest, any other only itself. A "*"
// anywhere else is an ordinary character. Case-sensitive.
bool capability_name_matches(std::string_view pattern, std::string_view name);

// The caller's installs whose name matches `name_pattern`, that carry every requested tag and
// whose node is registered with every label of `label_selector`.
asio::awaitable<Outcome<v1::QueryCapabilitiesResponse>> handle_query_capabilities(
    const RuntimeContext& ctx, v1::QueryCapabilitiesRequest request, OperationContext& call);

// One activated install of the caller's capability on a registered node in probation or healthy
// whose trust level reaches `min_trust_level` (2 when 0). None gives the retryable
// "QUOR_CAPABILITY_NOT_RESOLVED". Load and placement strategy play no part.
asio::awaitable<Outcome<v1::ResolveCapabilityResponse>> handle_resolve_capability(
    const RuntimeContext& ctx, v1::ResolveCapabilityRequest request, OperationContext& call);

// The caller's installs on one node, optionally only those in `filter_states`. A node registered
// to another tenant is refused; an unregistered one is listed like any other.
asio::awaitable<Outcome<v1::ListNodeCapabilitiesResponse>> handle_list_node_capabilities(
    const RuntimeContext& ctx, v1::ListNodeCapabilitiesRequest request, OperationContext& call);

}  // namespace quor::runtime::capability
