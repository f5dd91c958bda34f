#pragma once
// The capability installs on nodes and their index by node and capability.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/sync/sharded_map.h"

namespace quor::runtime {

// Install state codes; only activated installs take calls.
inline constexpr std::uint32_t kInstallActivated = 6;

struct CapabilityInstall {
  std::string install_id;
  std::string node_id;
  std::string tenant_id{};
  std::string ability_name{};
  std::string version{};
  std::vector<std::string> tags{};
  // The functions the installed ability offers.
  std::vector<std::string> function_names{};
  std::int64_t installed_at_unix_ms = 0;
  std::int64_t activated_at_unix_ms = 0;
  std::uint32_t state = 5;
};

namespace capability {

struct CapabilityState {
  sync::ShardedMap<std::string, CapabilityInstall> installs;
  // Install ids by node id \x1f capability.
  sync::ShardedMap<std::string, std::vector<std::string>> install_index;
};

// Removes every install on `node_id`; returns how many.
std::size_t purge_node_installs(CapabilityState& state, const std::string& node_id);

}  // namespace capability
}  // namespace quor::runtime
