#pragma once
// Consents of the CapabilityLifecycle service: a statement that an ability may be used on one
// registered node within a scope, for a limited time. A consent belongs to its node: the node's
// tenant may list and revoke it. Expiry is recorded, not enforced; records are never removed.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "services/capability/capability_state.h"
#include "services/common/operation.h"

namespace quor::v1 {
class GrantConsentRequest;
class GrantConsentResponse;
class ListConsentsRequest;
class ListConsentsResponse;
class RevokeConsentRequest;
class RevokeConsentResponse;
}  // namespace quor::v1

namespace quor::runtime {
struct RuntimeContext;
struct RuntimeState;
}  // namespace quor::runtime

namespace quor::runtime::capability {

// The consents `tenant` may see, in the registry's walk order: those whose node is registered
// to `tenant` and, when `node_filter` is not empty, whose node id equals it. Revoked and expired
// consents included.
std::vector<Consent> visible_consents(const RuntimeState& state, const std::string& tenant,
                                      const std::string& node_filter);

// An active consent on a node of the caller's tenant. The lifetime asked for is kept within a
// day: 1..86399 s as asked, 0 or less gives 3600 s, 86400 or more gives 86400 s.
asio::awaitable<Outcome<v1::GrantConsentResponse>> handle_grant_consent(
    const RuntimeContext& ctx, v1::GrantConsentRequest request, OperationContext& call);

asio::awaitable<Outcome<v1::ListConsentsResponse>> handle_list_consents(
    const RuntimeContext& ctx, v1::ListConsentsRequest request, OperationContext& call);

// Clears `active`. An unknown id, or a consent whose node is gone, is no failure; a consent on
// another tenant's node is refused and left unchanged.
asio::awaitable<Outcome<v1::RevokeConsentResponse>> handle_revoke_consent(
    const RuntimeContext& ctx, v1::RevokeConsentRequest request, OperationContext& call);

}  // namespace quor::runtime::capability
