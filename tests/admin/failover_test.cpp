/*
 * Tests Failover, which moves the admin state's leader to a named or automatically chosen node of
 * the caller's tenant and records each success in the audit ring. Every call goes through the
 * failover helper with an admin token for acme, and leader reads the stored leader back. A refusal
 * must leave both the leader and the audit ring as they were. Every reply, accepted or refused,
 * reports the leader that held before the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "runtime/audit.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"
#include "services/control_plane/control_plane_state.h"

namespace quor::runtime::admin {
namespace {

using quor::testing::run_coro;

// The target and reason are passed as given; an empty target asks the handler to pick a node
// itself.
v1::FailoverResponse failover(AdminFixture& f, const std::string& target,
                              const std::string& reason = {}, const std::string& tenant = "acme") {
  auto request = AdminFixture::request_for<v1::FailoverRequest>(tenant);
  request.set_target(target);
  request.set_reason(reason);
  auto call = bearer_call("admin");
  return run_outcome(handle_failover(f.ctx, request, call)).reply();
}

std::string leader(AdminFixture& f) { return **f.state().admin->leader_node_id.try_lock_shared(); }

TEST(Failover, TargetChecks) {
  struct Case {
    const char* name;
    std::string target;
    std::string code;  // empty: accepted
    std::string message;
    bool retryable;
  };
  // Probation and healthy nodes are accepted. Drained, suspect and quarantined nodes exist but are
  // refused as not routable, and that refusal is retryable. A node of another tenant is a scope
  // error. Ids are matched exactly, so a trailing space makes the node unknown.
  const std::vector<Case> cases = {
      {"probation", "probation", "", "", false},
      {"healthy", "healthy", "", "", false},
      {"drained", "drained", "QUOR_FAILOVER_INVALID_CANDIDATE", "target node is not routable",
       true},
      {"suspect", "suspect", "QUOR_FAILOVER_INVALID_CANDIDATE", "target node is not routable",
       true},
      {"quarantined", "quarantined", "QUOR_FAILOVER_INVALID_CANDIDATE",
       "target node is not routable", true},
      {"other tenant", "foreign", "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch",
       false},
      {"unknown", "ghost", "QUOR_NODE_NOT_FOUND", "target node not found", false},
      {"trailing space", "healthy ", "QUOR_NODE_NOT_FOUND", "target node not found", false},
  };
  for (const auto& c : cases) {
    AdminFixture f;
    f.add_token("admin", "acme", {"admin"});
    put_node(f.state(), {.id = "probation", .tenant = "acme", .state = kNodeProbation});
    put_node(f.state(), {.id = "healthy", .tenant = "acme", .state = kNodeHealthy});
    put_node(f.state(), {.id = "drained", .tenant = "acme", .state = kNodeDrained});
    put_node(f.state(), {.id = "suspect", .tenant = "acme", .state = kNodeSuspect});
    put_node(f.state(), {.id = "quarantined", .tenant = "acme", .state = kNodeQuarantined});
    put_node(f.state(), {.id = "foreign", .tenant = "other", .state = kNodeHealthy});
    (**f.state().admin->leader_node_id.try_lock()) = "before";

    // The leader was set to "before", which is not a node at all, to show that the previous leader
    // is reported whatever the outcome.
    const auto reply = failover(f, c.target);
    EXPECT_EQ(reply.previous_leader_node_id(), "before") << c.name;
    if (c.code.empty()) {
      EXPECT_FALSE(reply.has_error()) << c.name;
      EXPECT_EQ(reply.status(), 3) << c.name;
      EXPECT_EQ(reply.leader_node_id(), c.target) << c.name;
      EXPECT_EQ(leader(f), c.target) << c.name;
      EXPECT_EQ(f.state().audit_ring.snapshot().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(reply.error().code(), c.code) << c.name;
      EXPECT_EQ(reply.error().message(), c.message) << c.name;
      EXPECT_EQ(reply.error().retryable(), c.retryable) << c.name;
      EXPECT_EQ(reply.error().context_size(), 0) << c.name;
      EXPECT_EQ(reply.status(), 4) << c.name;
      EXPECT_EQ(reply.leader_node_id(), "") << c.name;
      EXPECT_EQ(leader(f), "before") << c.name;
      EXPECT_TRUE(f.state().audit_ring.snapshot().empty()) << c.name;
    }
  }
}

TEST(Failover, WithoutTargetPicksOnlyARoutableNodeOfTheTenant) {
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  put_node(f.state(), {.id = "d1", .tenant = "acme", .state = kNodeDrained});
  put_node(f.state(), {.id = "d2", .tenant = "acme", .state = kNodeSuspect});
  put_node(f.state(), {.id = "elsewhere", .tenant = "other", .state = kNodeHealthy});
  // Every acme node is drained or suspect and the healthy node belongs to another tenant, so there
  // is no candidate and the leader stays empty.
  const auto refused = failover(f, "");
  EXPECT_EQ(refused.error().code(), "QUOR_FAILOVER_NO_CANDIDATE");
  EXPECT_EQ(refused.error().message(), "no leader candidate available");
  EXPECT_TRUE(refused.error().retryable());
  EXPECT_EQ(refused.status(), 4);
  EXPECT_EQ(leader(f), "");

  // Once a probation node exists, the same call picks it.
  put_node(f.state(), {.id = "ok", .tenant = "acme", .state = kNodeProbation});
  const auto chosen = failover(f, "");
  EXPECT_EQ(chosen.status(), 3);
  EXPECT_EQ(chosen.leader_node_id(), "ok");
}

TEST(Failover, RepeatsAreAuditedAndReportThePreviousLeader) {
  AdminFixture f;
  f.add_token("admin", "acme", {"admin"});
  put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy});
  // The envelope tenant has a leading space, yet the call is accepted for the acme token and node;
  // the audit entries keep the tenant exactly as sent.
  auto request = AdminFixture::request_for<v1::FailoverRequest>(" acme");
  request.set_target("n1");
  request.mutable_envelope()->set_request_id("req-a");
  auto call = bearer_call("admin");

  const auto first = run_outcome(handle_failover(f.ctx, request, call)).reply();
  EXPECT_EQ(first.previous_leader_node_id(), "");
  EXPECT_EQ(first.leader_node_id(), "n1");
  request.set_reason("planned \"move\"");
  // Failing over to the current leader still succeeds and is audited again, with n1 reported as
  // both the previous and the new leader.
  const auto second = run_outcome(handle_failover(f.ctx, request, call)).reply();
  EXPECT_EQ(second.previous_leader_node_id(), "n1");
  EXPECT_EQ(second.leader_node_id(), "n1");

  const auto entries = f.state().audit_ring.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.action, "admin.failover");
    EXPECT_EQ(e.outcome, "success");
    EXPECT_EQ(e.request_id, "req-a");
    EXPECT_EQ(e.tenant_id, " acme");  // as sent in the envelope
    EXPECT_EQ(e.node_id, "n1");
  }
  // The reason is written into detail_json as an escaped JSON string, and as an empty string when
  // none was given.
  EXPECT_EQ(entries[0].detail_json, R"({"reason":""})");
  EXPECT_EQ(entries[1].detail_json, R"({"reason":"planned \"move\""})");
}

}  // namespace
}  // namespace quor::runtime::admin
