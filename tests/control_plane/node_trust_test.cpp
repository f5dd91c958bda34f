/*
 * Tests the node trust handlers and node deregistration. GetNodeTrust should report a node's
 * counters and its circuits. SetNodeTrust should change the level and move only some states to
 * healthy. A shared refusal table checks the error codes for unknown nodes, other tenants, missing
 * tenants and invalid levels. Deregistration should remove the node with its installs and circuits
 * and publish a membership event, with an audit entry, while leaving node keys in place.
 */
#include <gtest/gtest.h>

#include "quor/v1/control.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"
#include "support/circuit_records.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::put_circuit;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Builds a SetNodeTrust request under the given tenant, acme by default.
v1::SetNodeTrustRequest set_trust(const std::string& id, std::int32_t level,
                                  const std::string& tenant = "acme") {
  v1::SetNodeTrustRequest r;
  r.set_node_id(id);
  r.set_new_trust_level(level);
  return with_envelope(r, tenant);
}

v1::GetNodeTrustRequest get_trust(const std::string& id, const std::string& tenant = "acme") {
  v1::GetNodeTrustRequest r;
  r.set_node_id(id);
  return with_envelope(r, tenant);
}

v1::DeregisterNodeRequest deregister(const std::string& id, const std::string& reason = "",
                                     const std::string& tenant = "acme") {
  v1::DeregisterNodeRequest r;
  r.set_node_id(id);
  r.set_reason(reason);
  return with_envelope(r, tenant);
}

TEST(GetNodeTrust, ReportsTheCountersAndEveryCircuitOfTheNode) {
  StateFixture f;
  auto& st = f.state();
  v1::RegisterNodeRequest reg;
  *reg.mutable_envelope() = quor::testing::envelope("acme");
  reg.set_node_id("n1");
  call_unary(f.ctx, handle_register_node, reg);

  // Values expected for a freshly registered node: trust 2, probation, score 10, zero counters and
  // no circuits.
  auto reply = call_unary(f.ctx, handle_get_node_trust, get_trust("n1"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.trust_level(), 2);
  EXPECT_EQ(reply.current_state(), kNodeProbation);
  EXPECT_EQ(reply.trust_score(), 10u);
  EXPECT_EQ(reply.healthy_heartbeat_streak(), 0u);
  EXPECT_EQ(reply.successful_invocations(), 0u);
  EXPECT_EQ(reply.failed_invocations(), 0u);
  EXPECT_TRUE(reply.circuits().empty());

  // Edits the stored record in place so the next reply must read the counters from the record. The
  // two circuits added after it must both be listed.
  st.control_plane->nodes.with_entry("n1", [](NodeRecord* r) {
    r->invocation_successes = 7;
    r->invocation_failures = 2;
  });
  put_circuit(st, "n1", "a");
  put_circuit(st, "n1", "b", {.state = 2, .failure_count = 5});
  reply = call_unary(f.ctx, handle_get_node_trust, get_trust("n1"));
  EXPECT_EQ(reply.successful_invocations(), 7u);
  EXPECT_EQ(reply.failed_invocations(), 2u);
  EXPECT_EQ(reply.circuits_size(), 2);
}

TEST(SetNodeTrust, PromotesOnlyProbationAndSuspectNodes) {
  struct Case {
    std::int32_t state, trust, level, expect_state;
  };
  // Each case is {state, old trust, new level, expected state}. Probation and suspect become
  // healthy when raised to 3 or 5, but suspect set to 2 stays suspect. Healthy lowered to 2 stays
  // healthy. Quarantined and drained are unchanged. The level itself is always updated.
  const Case cases[] = {
      {kNodeProbation, 2, 3, kNodeHealthy},       {kNodeSuspect, 2, 5, kNodeHealthy},
      {kNodeHealthy, 3, 2, kNodeHealthy},         {kNodeSuspect, 3, 2, kNodeSuspect},
      {kNodeQuarantined, 2, 5, kNodeQuarantined}, {kNodeDrained, 3, 4, kNodeDrained},
  };
  for (const auto& c : cases) {
    StateFixture f;
    put_node(f.state(), {.id = "n1", .tenant = "acme", .state = c.state, .trust = c.trust});
    auto reply = call_unary(f.ctx, handle_set_node_trust, set_trust("n1", c.level));
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.previous_trust_level(), c.trust);
    EXPECT_EQ(reply.trust_level(), c.level);
    const auto node = f.state().control_plane->nodes.get("n1")->node;
    EXPECT_EQ(node.trust_level(), c.level);
    EXPECT_EQ(node.state(), c.expect_state) << "from state " << c.state;
    // Changing trust is expected to write no audit entry.
    EXPECT_TRUE(f.state().audit_ring.snapshot().empty());
  }
}

TEST(NodeTrust, RefusalsTable) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "theirs", .tenant = "globex", .state = kNodeHealthy, .trust = 4});

  struct Case {
    const char* name;
    v1::Error error;
    const char* code;
    const char* message;
  };
  auto get = [&](v1::GetNodeTrustRequest r) {
    auto reply = call_unary(f.ctx, handle_get_node_trust, r);
    EXPECT_EQ(reply.current_state(), kNodeRemoved);
    EXPECT_EQ(reply.trust_level(), 0);
    EXPECT_EQ(reply.trust_score(), 0u);
    return reply.error();
  };
  auto set = [&](v1::SetNodeTrustRequest r) {
    auto reply = call_unary(f.ctx, handle_set_node_trust, r);
    EXPECT_EQ(reply.previous_trust_level(), 0);
    EXPECT_EQ(reply.trust_level(), 0);
    return reply.error();
  };
  auto dereg = [&](v1::DeregisterNodeRequest r) {
    return call_unary(f.ctx, handle_deregister_node, r).error();
  };
  // Each handler runs while the array is being built, and the lambdas also check that a refused
  // reply carries zeroed fields. GetNodeTrust answers not-found for another tenant's node, while
  // SetNodeTrust and DeregisterNode answer with a scope error.
  const Case cases[] = {
      {"get: other tenant looks missing", get(get_trust("theirs")), "QUOR_NODE_NOT_FOUND",
       "node not found"},
      {"get: unknown", get(get_trust("ghost")), "QUOR_NODE_NOT_FOUND", "node not found"},
      {"get: no tenant", get(get_trust("theirs", "")), "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope"},
      {"set: level 6 before lookup", set(set_trust("ghost", 6)), "QUOR_INVALID_ARGUMENT",
       "invalid trust_level value: 6; must be a valid TrustLevel enum"},
      {"set: level -1", set(set_trust("ghost", -1)), "QUOR_INVALID_ARGUMENT",
       "invalid trust_level value: -1; must be a valid TrustLevel enum"},
      {"set: level 1", set(set_trust("theirs", 1)), "QUOR_INVALID_ARGUMENT",
       "invalid trust_level value: 1; must be a valid TrustLevel enum"},
      {"set: unknown", set(set_trust("ghost", 3)), "QUOR_NODE_NOT_FOUND", "node not found"},
      {"set: other tenant", set(set_trust("theirs", 3)), "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
      {"deregister: unknown", dereg(deregister("ghost")), "QUOR_NODE_NOT_FOUND", "node not found"},
      {"deregister: other tenant", dereg(deregister("theirs")), "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_FALSE(c.error.retryable()) << c.name;
  }
  // None of the refused calls changed the globex node's level or wrote an audit entry.
  EXPECT_EQ(st.control_plane->nodes.get("theirs")->node.trust_level(), 4);
  EXPECT_TRUE(st.audit_ring.snapshot().empty());
}

TEST(DeregisterNode, RemovesNodeInstallsAndCircuitsButKeepsKeys) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  st.identity->node_keys.insert_or_assign("n1", {v1::NodeKey{}});
  st.capability->installs.insert_or_assign("i1", {.install_id = "i1", .node_id = "n1"});
  st.capability->installs.insert_or_assign("i2", {.install_id = "i2", .node_id = "n1"});
  put_circuit(st, "n1", "a");
  // Subscribes before deregistering so the removal event is waiting to be taken afterwards.
  auto membership = st.membership_tx->subscribe();

  auto reply = call_unary(f.ctx, handle_deregister_node, deregister("n1", "retired \"old\""));
  EXPECT_FALSE(reply.has_error());
  EXPECT_FALSE(st.control_plane->nodes.contains("n1"));
  EXPECT_TRUE(st.capability->installs.empty());
  EXPECT_TRUE(st.invocation->circuits.empty());
  EXPECT_TRUE(st.identity->node_keys.contains("n1"));

  const auto events = quor::testing::take_pending<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.removed");
  EXPECT_EQ(events[0].state(), kNodeRemoved);
  EXPECT_EQ(events[0].trust_level(), 0);
  EXPECT_EQ(events[0].reason(), "retired \"old\"");
  // The event's tenant is recorded separately under its event id, so watchers can scope it after
  // the node record is gone.
  EXPECT_EQ(st.membership_event_tenants.get(events[0].event_id()), "acme");

  const auto audit = st.audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "node.deregistered");
  // The reason's quotes are escaped in the audit JSON, and the counts match the one circuit and
  // two installs removed.
  EXPECT_EQ(audit[0].detail_json,
            "{\"reason\":\"retired \\\"old\\\"\",\"removed_circuits\":1,\"removed_installs\":2}");

  // Gone for every method until it registers again.
  EXPECT_EQ(call_unary(f.ctx, handle_get_node_trust, get_trust("n1")).error().code(),
            "QUOR_NODE_NOT_FOUND");
}

}  // namespace
}  // namespace quor::runtime::control_plane
