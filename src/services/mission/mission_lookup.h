#pragma once
// Finding one mission for its tenant, and one step of it for a control. Ids are one space for all
// tenants, so a mission found under another tenant is reported as forbidden, never as missing.
//
//   auto found = with_owned_entry(missions, id, opening.tenant, mission_tenant, fn);
//   if (auto error = lookup_error(found)) ...

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/v1/common.pb.h"
#include "services/common/errors.h"
#include "services/common/owned_entry.h"
#include "services/mission/mission_events.h"

namespace quor::runtime::mission {

// QUOR_MISSION_NOT_FOUND for an absent mission, QUOR_FORBIDDEN_TENANT_SCOPE (empty context) for
// another tenant's; nothing for the caller's own.
template <typename Found>
std::optional<v1::Error> lookup_error(const Found& found) {
  if (found.absent()) return mission_not_found();
  if (found.other_tenant()) return error_tenant_scope();
  return std::nullopt;
}

// The step a step control ("skip", "retry") may act on. QUOR_MISSION_INVALID_STATE on a terminal
// mission or while a dispatch is active, QUOR_STEP_NOT_FOUND for an id the mission lacks (exact
// match). The step's own state is the control's to judge.
std::variant<MissionStepRecord*, v1::Error> controllable_step(Mission& mission,
                                                              const std::string& step_id,
                                                              std::string_view verb);

}  // namespace quor::runtime::mission
