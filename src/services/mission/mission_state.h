#pragma once
// The mission registry.

#include <cstdint>
#include <string>

#include "runtime/sync/sharded_map.h"

namespace quor::runtime {

// Mission state codes; 5 to 8 are terminal.
struct Mission {
  std::string mission_id;
  std::int32_t state = 0;
  std::int64_t completed_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::string tenant_id{};
};

namespace mission {

struct MissionState {
  sync::ShardedMap<std::string, Mission> missions;
};

}  // namespace mission
}  // namespace quor::runtime
