#pragma once
// Mission registry entries for tests, put straight into the registry: only what a test reads.

#include <cstdint>
#include <string>

#include "services/mission/mission_state.h"

namespace quor::testing {

inline runtime::Mission mission_record(const std::string& id, const std::string& tenant,
                                       std::int32_t state) {
  runtime::Mission m;
  m.mission_id = id;
  m.tenant_id = tenant;
  m.state = state;
  return m;
}

}  // namespace quor::testing
