// ListFederatedNodes: the caller tenant's federated nodes, optionally filtered by owner, ability
// and label value.

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/text.h"
#include "services/common/request.h"
#include "services/federation/federation.h"
#include "services/federation/member_registry.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

// "*" matches anything, "prefix*" what starts with the prefix, anything else equal text.
bool pattern_matches(std::string_view pattern, std::string_view value) {
  // A lone "*" is caught here; the prefix rule would give the same answer with an empty prefix.
  if (pattern == "*") return true;
  // Only a trailing star is a wildcard: "sum*" matches "summarize", while "s*m" matches only the
  // literal text "s*m".
  if (!pattern.empty() && pattern.back() == '*') {
    return value.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return value == pattern;
}

// A row matches when any one of its ability names matches. A row with no abilities never matches,
// even with an empty pattern.
bool ability_matches(const v1::FederatedNodeEntry& row, std::string_view pattern) {
  return std::any_of(row.abilities().begin(), row.abilities().end(), [&](const auto& ability) {
    return pattern.empty() || pattern_matches(pattern, ability.ability_name());
  });
}

// Only label values are compared, never keys; a row without a node never matches.
bool tag_matches(const v1::FederatedNodeEntry& row, std::string_view pattern) {
  if (!row.has_node()) return false;
  const auto& labels = row.node().labels();
  return std::any_of(labels.begin(), labels.end(),
                     [&](const auto& label) { return pattern_matches(pattern, label.second); });
}

}  // namespace

asio::awaitable<Outcome<v1::ListFederatedNodesResponse>> handle_list_federated_nodes(
    const RuntimeContext& ctx, v1::ListFederatedNodesRequest request, OperationContext& call) {
  (void)call;
  const v1::Envelope* envelope = envelope_of(request);
  v1::ListFederatedNodesResponse reply;
  TenantResult tenant_check = require_envelope_tenant(envelope);
  if (!tenant_check.ok()) {
    *reply.mutable_header() = response_header_from_envelope(envelope, tenant_check.error->code());
    *reply.mutable_error() = std::move(*tenant_check.error);
    co_return reply;
  }
  // Each filter is trimmed, and one that ends up empty is not applied; all applied filters must
  // match. The owner filter is exact text, with no wildcard.
  const std::string_view owner = trim_unicode(request.runtime_id_filter());
  const std::string_view ability = trim_unicode(request.ability_filter());
  const std::string_view tag = trim_unicode(request.tag_filter());
  for (auto& row : tenant_federated_nodes(*ctx.state->federation, tenant_check.tenant)) {
    if (!owner.empty() && row.owner_runtime_id() != owner) continue;
    if (!ability.empty() && !ability_matches(row, ability)) continue;
    if (!tag.empty() && !tag_matches(row, tag)) continue;
    *reply.add_nodes() = std::move(row);
  }
  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  co_return reply;
}

}  // namespace quor::runtime::federation
