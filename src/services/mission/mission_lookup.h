#pragma once
// Finding one mission for its tenant. Ids are one space for all tenants, so a mission found under
// another tenant is reported as forbidden, never as missing.
//
//   auto found = with_owned_entry(missions, id, opening.tenant, mission_tenant, fn);
//   if (auto error = lookup_error(found)) ...

#include <optional>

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

}  // namespace quor::runtime::mission
