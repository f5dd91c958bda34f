#include <gtest/gtest.h>

#include <functional>

#include "control_plane/node_fixture.h"
#include "quor/v1/control.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

void put_node(RuntimeState& st, const std::string& id, std::int32_t state, std::int32_t trust,
              const std::string& tenant = "acme") {
  NodeRecord r;
  r.node.set_node_id(id);
  r.node.set_tenant_id(tenant);
  r.node.set_state(state);
  r.node.set_trust_level(trust);
  r.healthy_streak = 5;
  st.control_plane->nodes.insert_or_assign(id, r);
}

void put_invocation(RuntimeState& st, const std::string& id, const std::string& node,
                    std::int32_t state) {
  InvocationRecord r;
  r.invocation_id = id;
  r.node_id = node;
  r.tenant_id = "acme";
  r.state = state;
  st.invocation->invocations.insert_or_assign(id, r);
}

v1::DrainNodeRequest drain(const std::string& id, const std::string& reason = "maintenance") {
  v1::DrainNodeRequest r;
  r.set_node_id(id);
  r.set_reason(reason);
  return with_envelope(r, "acme");
}

v1::UndrainNodeRequest undrain(const std::string& id) {
  v1::UndrainNodeRequest r;
  r.set_node_id(id);
  return with_envelope(r, "acme");
}

v1::QuarantineNodeRequest quarantine(const std::string& id, const std::string& reason = "") {
  v1::QuarantineNodeRequest r;
  r.set_node_id(id);
  r.set_reason(reason);
  return with_envelope(r, "acme");
}

TEST(DrainNode, DrainsOnceAndCountsRunningInvocationsEveryTime) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "n1", kNodeHealthy, 3);
  put_invocation(st, "a", "n1", kInvocationRunning);
  put_invocation(st, "b", "n1", kInvocationCompleted);
  put_invocation(st, "c", "n10", kInvocationRunning);

  auto reply = call_unary(f.ctx, handle_drain_node, drain("n1"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.current_state(), kNodeDrained);
  EXPECT_EQ(reply.in_flight_count(), 1);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->node.state(), kNodeDrained);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->healthy_streak, 5u);

  put_invocation(st, "d", "n1", kInvocationRunning);
  reply = call_unary(f.ctx, handle_drain_node, drain("n1"));
  EXPECT_EQ(reply.current_state(), kNodeDrained);
  EXPECT_EQ(reply.in_flight_count(), 2);

  const auto audit = quor::testing::audit_entries(st);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "node.drained");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].node_id, "n1");
  EXPECT_EQ(audit[0].tenant_id, "acme");
  EXPECT_EQ(audit[0].detail_json, "{\"reason\":\"maintenance\"}");
}

TEST(UndrainNode, RestoresByTrustLevelAndRefusesAnUndrainedNode) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "trusted", kNodeDrained, 4);
  put_node(st, "new", kNodeDrained, 2);
  put_node(st, "healthy", kNodeHealthy, 3);

  EXPECT_EQ(call_unary(f.ctx, handle_undrain_node, undrain("trusted")).current_state(),
            kNodeHealthy);
  EXPECT_EQ(call_unary(f.ctx, handle_undrain_node, undrain("new")).current_state(), kNodeProbation);
  auto reply = call_unary(f.ctx, handle_undrain_node, undrain("healthy"));
  EXPECT_EQ(reply.error().code(), "QUOR_INVALID_STATE");
  EXPECT_EQ(reply.error().message(), "node is not in draining state");
  EXPECT_EQ(reply.current_state(), kNodeHealthy);

  const auto audit = quor::testing::audit_entries(st);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "node.undrained");
  EXPECT_EQ(audit[0].detail_json, "{\"restored_state\":3}");
  EXPECT_EQ(audit[1].detail_json, "{\"restored_state\":2}");
}

TEST(QuarantineNode, IsolatesOnceAndAnnouncesBeforeAuditing) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "n1", kNodeHealthy, 5);
  auto membership = st.membership_tx->subscribe();

  auto reply = call_unary(f.ctx, handle_quarantine_node, quarantine("n1"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.current_state(), kNodeQuarantined);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->node.trust_level(), 2);
  reply = call_unary(f.ctx, handle_quarantine_node, quarantine("n1", "again"));
  EXPECT_EQ(reply.current_state(), kNodeQuarantined);

  const auto events = quor::testing::drain<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.quarantined");
  EXPECT_EQ(events[0].state(), kNodeQuarantined);
  EXPECT_EQ(events[0].trust_level(), 2);
  EXPECT_EQ(events[0].reason(), "");
  const auto audit = quor::testing::audit_entries(st);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail_json, "{\"reason\":\"\"}");
}

TEST(DrainUndrainQuarantine, RefusalsTable) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "theirs", kNodeDrained, 3, "globex");
  const auto before = st.control_plane->nodes.get("theirs")->node.SerializeAsString();

  struct Case {
    const char* name;
    std::function<std::pair<v1::Error, std::int32_t>()> run;
    const char* code;  // empty: no error expected
  };
  auto drained = [&](v1::DrainNodeRequest r) {
    auto reply = call_unary(f.ctx, handle_drain_node, r);
    EXPECT_EQ(reply.in_flight_count(), 0);
    return std::make_pair(reply.error(), reply.current_state());
  };
  auto undrained = [&](v1::UndrainNodeRequest r) {
    auto reply = call_unary(f.ctx, handle_undrain_node, r);
    return std::make_pair(reply.error(), reply.current_state());
  };
  auto quarantined = [&](v1::QuarantineNodeRequest r) {
    auto reply = call_unary(f.ctx, handle_quarantine_node, r);
    return std::make_pair(reply.error(), reply.current_state());
  };
  auto no_envelope = [](auto r) {
    r.clear_envelope();
    return r;
  };
  const Case cases[] = {
      {"drain: no tenant", [&] { return drained(no_envelope(drain("theirs"))); },
       "QUOR_UNAUTHENTICATED"},
      {"drain: other tenant", [&] { return drained(drain("theirs")); },
       "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {"drain: unknown", [&] { return drained(drain("ghost")); }, "QUOR_NODE_NOT_FOUND"},
      {"undrain: no tenant", [&] { return undrained(no_envelope(undrain("theirs"))); },
       "QUOR_UNAUTHENTICATED"},
      {"undrain: other tenant", [&] { return undrained(undrain("theirs")); },
       "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {"undrain: unknown", [&] { return undrained(undrain("ghost")); }, "QUOR_NODE_NOT_FOUND"},
      {"quarantine: no tenant", [&] { return quarantined(no_envelope(quarantine("theirs"))); },
       "QUOR_UNAUTHENTICATED"},
      {"quarantine: other tenant", [&] { return quarantined(quarantine("theirs")); },
       "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {"quarantine: unknown is no error", [&] { return quarantined(quarantine("ghost")); }, ""},
  };
  for (const auto& c : cases) {
    const auto [error, state] = c.run();
    EXPECT_EQ(error.code(), c.code) << c.name;
    EXPECT_EQ(state, kNodeRemoved) << c.name;
  }
  EXPECT_EQ(st.control_plane->nodes.get("theirs")->node.SerializeAsString(), before);
  EXPECT_TRUE(quor::testing::audit_entries(st).empty());
}

}  // namespace
}  // namespace quor::runtime::control_plane
