#pragma once
// Shared by the execution tests: a state with a manual clock, SIGPIPE ignored as the runtime
// does it, capabilities bound to command templates through a package and an activated install,
// and the audit entries written so far.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "state/runtime_state.h"
#include "support/coro.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::testing {

inline constexpr std::int64_t kExecNow = 1'700'000'000'000;

// An activated install of `ability` on `node` made from a package whose metadata is `metadata`.
struct BoundAbility {
  std::string node = "n1";
  std::string tenant = "acme";
  std::string ability;
  std::map<std::string, std::string> metadata;
  std::string install_id = "install-" + ability;
  std::int64_t installed_at_unix_ms = kExecNow;
  std::int64_t activated_at_unix_ms = kExecNow;
  std::string ability_root{};
};

inline void put_package(runtime::RuntimeState& st, const std::string& tenant,
                        const std::string& package_id, const std::string& version,
                        const std::string& name, std::map<std::string, std::string> metadata) {
  auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
  descriptor->set_name(name);
  descriptor->set_version(version);
  runtime::capability::CapabilityPackage package;
  package.tenant_id = tenant;
  package.descriptor = std::move(descriptor);
  package.digest = "sha256:" + std::string(64, 'a');
  package.proof.package_fingerprint = "sha256:" + std::string(64, 'b');
  package.metadata = std::move(metadata);
  st.capability->packages.insert_or_assign({package_id, version}, std::move(package));
}

inline void bind_ability(runtime::RuntimeState& st, const BoundAbility& bound) {
  const std::string package_id = "pkg-" + bound.ability;
  put_package(st, bound.tenant, package_id, "1.0.0", bound.ability, bound.metadata);
  runtime::CapabilityInstall install;
  install.install_id = bound.install_id;
  install.tenant_id = bound.tenant;
  install.node_id = bound.node;
  install.package_id = package_id;
  install.ability_name = bound.ability;
  install.version = "1.0.0";
  install.ability_root = bound.ability_root;
  install.installed_at_unix_ms = bound.installed_at_unix_ms;
  install.activated_at_unix_ms = bound.activated_at_unix_ms;
  install.state = runtime::kInstallActivated;
  put_install(st, std::move(install));
}

// `ability` bound to `command` on node n1.
inline void bind_command(runtime::RuntimeState& st, const std::string& ability,
                         const std::string& command,
                         std::map<std::string, std::string> extra = {}) {
  extra["quor.exec.command"] = command;
  bind_ability(st, {.ability = ability, .metadata = std::move(extra)});
}

class ExecutionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  explicit ExecutionTest(runtime::RuntimeConfig config = {}) : f_(std::move(config), kExecNow) {}

  runtime::RuntimeState& st() { return f_.state(); }
  const runtime::RuntimeContext& ctx() { return f_.ctx; }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_coro(std::move(task));
  }

  std::vector<runtime::AuditEntry> audit_entries() { return st().audit_ring.snapshot(); }

  StateFixture f_;
};

// True once the process is gone or only a zombie waiting for its reaper.
inline bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Killing is asynchronous: gives the kernel a moment. `pid_file` holds the pid a script wrote.
inline bool process_in_file_gone_soon(const std::string& pid_file) {
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid <= 0) return false;
  for (int i = 0; i < 300; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A private temporary directory removed with the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quor-exec-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quor::testing
