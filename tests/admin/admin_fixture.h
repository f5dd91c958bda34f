#pragma once
// Admin tests: a state with tokens and nodes put in place directly, calls that present a token,
// and a private working directory for the snapshot files.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/common/operation.h"
#include "services/control_plane/control_plane_state.h"
#include "services/common/caller_check.h"
#include "services/common/token_registry.h"
#include "support/coro.h"
#include "support/e2e_harness.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::runtime::admin {

using quor::testing::bearer_call;
using quor::testing::put_node;
using quor::testing::run_outcome;

struct AdminFixture : quor::testing::StateFixture {
  // Registers `token` for principal "ops" of `tenant` with `scopes`, valid for an hour.
  void add_token(const std::string& token, const std::string& tenant,
                 std::vector<std::string> scopes) {
    BearerToken t;
    t.principal_id = "ops";
    t.tenant_id = tenant;
    t.scopes = std::move(scopes);
    t.expires_at_unix_ms = clock->now_unix_ms() + 3'600'000;
    state().tokens->insert_or_assign(token_digest(token), std::move(t));
  }

  // An envelope for principal "ops" of `tenant`.
  template <typename Request>
  static Request request_for(const std::string& tenant) {
    Request r;
    r.mutable_envelope()->set_tenant_id(tenant);
    r.mutable_envelope()->set_principal_id("ops");
    return r;
  }
};

// Moves the process into a fresh directory for the life of the object, so that
// "data/snapshots" lands there.
class ScopedWorkingDir {
 public:
  ScopedWorkingDir()
      : previous_(std::filesystem::current_path()),
        dir_(quor::testing::make_temp_dir("quor-admin")) {
    std::filesystem::current_path(dir_);
  }
  ~ScopedWorkingDir() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace quor::runtime::admin
