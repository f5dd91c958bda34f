#pragma once
// Policy evaluation: whether a tenant may take an action on a node for an ability, given the
// node's trust level. Two fixed trust rules give a base verdict (cached briefly), a live
// temporary override for exactly this combination then forces it, and every decision is logged
// under a fresh id and counted in the tenant's figures.

#include <cstdint>
#include <string_view>

#include "quor/v1/policy.pb.h"

namespace quor::runtime {

struct RuntimeContext;

namespace policy {

inline constexpr std::string_view kReasonTrustTooLow = "TRUST_LEVEL_TOO_LOW";
inline constexpr std::string_view kReasonAdminNeedsTrust = "ADMIN_SCOPE_REQUIRES_ELEVATED_TRUST";
inline constexpr std::string_view kReasonOverrideDeny = "OVERRIDE_DENY";

// Never fails and never waits. The decision (its id "decision-" and a hyphenated UUID, new for
// every call) is already in the decision log when this returns; its `metadata` is empty.
v1::PolicyDecision evaluate_policy(const RuntimeContext& ctx, std::string_view tenant_id,
                                   std::string_view action, std::string_view node_id,
                                   std::string_view ability_name, std::int32_t trust_level);

}  // namespace policy
}  // namespace quor::runtime
