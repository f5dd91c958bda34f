#pragma once
// Resource URIs of signed invocations:
//   tolvane:///r/<visibility>/<type>/<value>/abilities/<ability>@<version>[?key=value&...]
// The check parses strictly, resolves the invocation's tenant, matches the signing subject and
// rebuilds the one canonical form that signatures cover.

#include <string>
#include <string_view>

#include "runtime/security/checked.h"

namespace quor::runtime::security {

struct VerifiedResource {
  std::string canonical_uri;
  std::string ability_name;
  std::string tenant_id;
};

// `envelope_tenant` is the envelope's tenant as sent (empty without an envelope); `subject_id` the
// value of "tolvane.subject_id". Pure; errors carry the QUOR_TOLVANE_* codes.
Checked<VerifiedResource> check_resource_uri(std::string_view uri, std::string_view envelope_tenant,
                                             std::string_view subject_id);

}  // namespace quor::runtime::security
