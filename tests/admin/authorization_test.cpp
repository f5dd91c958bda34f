// Every admin method but GetComponentStatus refuses a caller without a valid admin token before
// it does anything.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"
#include "services/control_plane/control_plane_state.h"

namespace quor::runtime::admin {
namespace {

using quor::testing::run_coro;

// Keeps what a refused reply reports. The status stays 0 for replies whose type has no status
// field, so the test checks it only for the three methods that have one.
struct Refusal {
  v1::Error error;
  std::string header_status;
  std::int32_t status = 0;  // the reply's state code where it has one
};

using Method = std::function<Refusal(AdminFixture&, OperationContext&, const std::string& tenant)>;

// Wraps one handler as a uniform Method so that the same refusal cases run against every admin
// operation. The request type decides which extra fields are filled in.
template <typename Request, typename Op>
Method method(Op op) {
  return [op](AdminFixture& f, OperationContext& call, const std::string& tenant) {
    auto request = AdminFixture::request_for<Request>(tenant);
    // Adds a valid limit with value 5, so that a call which got past authorization would leave
    // something in the limits table, which the test then finds empty.
    if constexpr (std::is_same_v<Request, v1::ReloadLimitsRequest>) {
      auto* limit = request.add_limits();
      limit->set_scope("tenant");
      limit->set_value(5);
    }
    // A nonempty id that passes the snapshot-id check, which Recover runs before authorization, so
    // the call actually reaches the token check.
    if constexpr (std::is_same_v<Request, v1::RecoverRequest>) request.set_snapshot_id("x");
    auto reply = run_outcome(op(f.ctx, request, call)).reply();
    Refusal r{reply.error(), reply.header().status()};
    // The requires-expression reads status() only from replies whose type has it; for the others
    // the line is dropped at compile time.
    if constexpr (requires { reply.status(); }) r.status = reply.status();
    return r;
  };
}

TEST(AdminAuthorization, RefusedCallsChangeNothing) {
  const std::vector<std::pair<const char*, Method>> methods = {
      {"Failover", method<v1::FailoverRequest>(handle_failover)},
      {"Snapshot", method<v1::SnapshotRequest>(handle_snapshot)},
      {"Recover", method<v1::RecoverRequest>(handle_recover)},
      {"ReloadLimits", method<v1::ReloadLimitsRequest>(handle_reload_limits)},
      {"ReloadBootstrapConfig",
       method<v1::ReloadBootstrapConfigRequest>(handle_reload_bootstrap_config)},
  };
  struct Case {
    const char* name;
    std::string token;  // presented; empty for no authorization entry
    std::string tenant;
    std::string code;
    std::string message;
  };
  // The last case presents a valid acme admin token and is still refused as unauthenticated, so
  // the envelope tenant is checked before the token's scope or tenant.
  const std::vector<Case> cases = {
      {"no token", "", "acme", "QUOR_UNAUTHENTICATED", "authorization bearer token is required"},
      {"unknown token", "nope", "acme", "QUOR_UNAUTHENTICATED",
       "authorization bearer token is invalid"},
      {"no admin scope", "reader", "acme", "QUOR_FORBIDDEN",
       "admin scope is required for admin operation"},
      {"other tenant", "admin", "globex", "QUOR_FORBIDDEN",
       "bearer token tenant does not match envelope tenant"},
      {"no envelope tenant", "admin", "", "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope"},
  };
  for (const auto& [name, run] : methods) {
    for (const auto& c : cases) {
      // A fresh directory and fixture for each pair, so the data-directory check and the empty
      // limits and leader checks see only this call's effects.
      ScopedWorkingDir cwd;
      AdminFixture f;
      f.add_token("reader", "acme", {"read"});
      f.add_token("admin", "acme", {"admin"});
      put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy});
      // An empty token means a context with no authorization entry at all, not a bearer entry
      // holding an empty string.
      OperationContext call = c.token.empty() ? OperationContext{} : bearer_call(c.token);
      const Refusal r = run(f, call, c.tenant);
      EXPECT_EQ(r.error.code(), c.code) << name << ": " << c.name;
      EXPECT_EQ(r.error.message(), c.message) << name << ": " << c.name;
      EXPECT_EQ(r.header_status, "completed") << name;
      if (std::string(name) == "Failover" || std::string(name) == "Snapshot" ||
          std::string(name) == "Recover") {
        EXPECT_EQ(r.status, 4) << name << ": " << c.name;
      }
      // Three signs that the handler did nothing: no limit was stored, Snapshot created no data
      // directory, and the leader is still unset.
      EXPECT_TRUE(f.state().admin->limits.empty()) << name;
      EXPECT_FALSE(std::filesystem::exists(cwd.path() / "data")) << name;
      EXPECT_TRUE((*f.state().admin->leader_node_id.try_lock_shared())->empty()) << name;
    }
  }
}

}  // namespace
}  // namespace quor::runtime::admin
