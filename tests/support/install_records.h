#pragma once
// Capability installs for tests, put straight into the registry with the fields named at the
// call site:
//   put_install(st, {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam",
//                    .state = kInstallActivated});

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/capability/capability_state.h"
#include "state/runtime_state.h"

namespace quor::testing {

// The fields tests set; anything left out keeps the record's default.
struct InstallSpec {
  std::string id{};
  std::string node{};
  std::string tenant{};
  std::string ability{};
  std::string version{};
  std::uint32_t state = runtime::CapabilityInstall{}.state;
  std::vector<std::string> tags{};
};

inline runtime::CapabilityInstall install_record(const InstallSpec& spec) {
  runtime::CapabilityInstall i;
  i.install_id = spec.id;
  i.node_id = spec.node;
  i.tenant_id = spec.tenant;
  i.ability_name = spec.ability;
  i.version = spec.version;
  i.state = spec.state;
  i.tags = spec.tags;
  return i;
}

// Puts `install` into the install registry and lists it under its node and ability, where
// placement looks installs up.
inline void put_install(runtime::RuntimeState& st, runtime::CapabilityInstall install) {
  const std::string id = install.install_id;
  st.capability->install_index.with_entry_or_insert(
      {install.node_id, install.ability_name}, [] { return std::vector<std::string>{}; },
      [&](std::vector<std::string>& ids) { ids.push_back(id); });
  st.capability->installs.insert_or_assign(id, std::move(install));
}

inline void put_install(runtime::RuntimeState& st, const InstallSpec& spec) {
  put_install(st, install_record(spec));
}

}  // namespace quor::testing
