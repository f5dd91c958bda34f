#pragma once
// What several benches share: a coroutine run to its end, the median of a sample, an activated
// ability put straight into the registries, and the bare /bin/true run that child-process
// figures are held against.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "state/runtime_state.h"

extern char** environ;

namespace quor::bench {

// Runs `task` on `io` until nothing is left to do; its value, or T{} when it threw.
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  T value{};
  asio::co_spawn(io, std::move(task), [&value](std::exception_ptr error, T result) {
    if (!error) value = std::move(result);
  });
  io.restart();
  io.run();
  return value;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The package "pkg-<ability>" 1.0.0 of `tenant` carrying `metadata` (made by the first call for
// the ability, shared by later ones; `describe` completes its descriptor), and an activated
// install of it on `node`.
inline void put_activated_ability(
    runtime::RuntimeState& st, const std::string& tenant, const std::string& node,
    const std::string& ability, const std::map<std::string, std::string>& metadata,
    const std::function<void(v1::CapabilityDescriptor&)>& describe = {}) {
  auto& capability = *st.capability;
  const std::string package_id = "pkg-" + ability;
  if (!capability.packages.contains({package_id, "1.0.0"})) {
    auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
    descriptor->set_name(ability);
    descriptor->set_version("1.0.0");
    if (describe) describe(*descriptor);
    runtime::capability::CapabilityPackage package;
    package.tenant_id = tenant;
    package.descriptor = std::move(descriptor);
    package.metadata = metadata;
    capability.packages.insert_or_assign({package_id, "1.0.0"}, std::move(package));
  }
  runtime::CapabilityInstall install;
  install.install_id = "install-" + ability + "-" + node;
  install.tenant_id = tenant;
  install.node_id = node;
  install.package_id = package_id;
  install.ability_name = ability;
  install.version = "1.0.0";
  install.state = runtime::kInstallActivated;
  const std::string id = install.install_id;
  capability.install_index.insert_or_assign({node, ability}, {id});
  capability.installs.insert_or_assign(id, std::move(install));
}

// /bin/true started with posix_spawn and reaped with waitpid: the floor of any child run.
inline bool bare_spawn_true() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quor::bench
