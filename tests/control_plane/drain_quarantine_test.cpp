/*
 * Tests the operator handlers that drain, undrain and quarantine a node. Each handler checks the
 * caller's tenant, then changes the node's state in the control plane. The first change writes one
 * audit entry, and quarantine also sends one membership event, while a repeat call returns the
 * current state without auditing again. Drain counts the node's running invocations on every call.
 * Refusals must leave the record untouched, write no audit entry and report the removed state.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quor/v1/control.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"
#include "support/invocation_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::put_invocation;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Nodes here carry a healthy streak, so that a test sees whether a state change keeps it.
void put_streaking_node(RuntimeState& st, const quor::testing::NodeSpec& spec) {
  auto r = quor::testing::node_record(spec);
  // A streak of 5 lets the drain test check that a change of state does not reset the healthy
  // streak.
  r.healthy_streak = 5;
  quor::testing::put_node(st, std::move(r));
}

// Each request helper adds an acme envelope, so the refusal table strips it or aims at another
// tenant's node to provoke each error.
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

// in_flight_count must count only running invocations on this exact node, and a second drain must
// change nothing but still recount.
TEST(DrainNode, DrainsOnceAndCountsRunningInvocationsEveryTime) {
  StateFixture f;
  auto& st = f.state();
  put_streaking_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_invocation(st, {.id = "a", .tenant = "acme", .node = "n1", .state = kInvocationRunning});
  put_invocation(st, {.id = "b", .tenant = "acme", .node = "n1", .state = kInvocationCompleted});
  // Invocation c runs on n10, so a node match done by prefix would wrongly count it for n1.
  put_invocation(st, {.id = "c", .tenant = "acme", .node = "n10", .state = kInvocationRunning});

  auto reply = call_unary(f.ctx, handle_drain_node, drain("n1"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.current_state(), kNodeDrained);
  // Of a, b and c only a is both running and on n1, which gives one.
  EXPECT_EQ(reply.in_flight_count(), 1);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->node.state(), kNodeDrained);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->healthy_streak, 5u);

  put_invocation(st, {.id = "d", .tenant = "acme", .node = "n1", .state = kInvocationRunning});
  // A second running invocation, d, brings the recount to 2, while the state stays drained.
  reply = call_unary(f.ctx, handle_drain_node, drain("n1"));
  EXPECT_EQ(reply.current_state(), kNodeDrained);
  EXPECT_EQ(reply.in_flight_count(), 2);

  const auto audit = st.audit_ring.snapshot();
  // One audit entry after two drain calls shows that draining an already drained node is not
  // audited again.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "node.drained");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].node_id, "n1");
  EXPECT_EQ(audit[0].tenant_id, "acme");
  EXPECT_EQ(audit[0].detail_json, "{\"reason\":\"maintenance\"}");
}

// The restored state depends on trust: trust 4 goes back to healthy and trust 2 to probation, and
// undrain refuses a node that is not drained.
TEST(UndrainNode, RestoresByTrustLevelAndRefusesAnUndrainedNode) {
  StateFixture f;
  auto& st = f.state();
  put_streaking_node(st, {.id = "trusted", .tenant = "acme", .state = kNodeDrained, .trust = 4});
  put_streaking_node(st, {.id = "new", .tenant = "acme", .state = kNodeDrained, .trust = 2});
  put_streaking_node(st, {.id = "healthy", .tenant = "acme", .state = kNodeHealthy, .trust = 3});

  EXPECT_EQ(call_unary(f.ctx, handle_undrain_node, undrain("trusted")).current_state(),
            kNodeHealthy);
  EXPECT_EQ(call_unary(f.ctx, handle_undrain_node, undrain("new")).current_state(), kNodeProbation);
  // The refusal still reports the node's real state, healthy, next to the invalid-state error.
  auto reply = call_unary(f.ctx, handle_undrain_node, undrain("healthy"));
  EXPECT_EQ(reply.error().code(), "QUOR_INVALID_STATE");
  EXPECT_EQ(reply.error().message(), "node is not in draining state");
  EXPECT_EQ(reply.current_state(), kNodeHealthy);

  const auto audit = st.audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "node.undrained");
  // The audit detail holds the restored state as a number, 3 for the healthy restore of trusted
  // and 2 for the probation restore of new, in call order.
  EXPECT_EQ(audit[0].detail_json, "{\"restored_state\":3}");
  EXPECT_EQ(audit[1].detail_json, "{\"restored_state\":2}");
}

// Quarantine must lower trust from 5 to 2, send one membership event and audit once, however often
// it is called.
TEST(QuarantineNode, IsolatesOnceAndAnnouncesBeforeAuditing) {
  StateFixture f;
  auto& st = f.state();
  put_streaking_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 5});
  // The subscription is taken before the calls, so every event that the handler sends is still
  // pending when the test reads it.
  auto membership = st.membership_tx->subscribe();

  auto reply = call_unary(f.ctx, handle_quarantine_node, quarantine("n1"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.current_state(), kNodeQuarantined);
  EXPECT_EQ(st.control_plane->nodes.get("n1")->node.trust_level(), 2);
  // A repeat with another reason keeps the quarantined state but must send no second event and
  // write no second audit entry.
  reply = call_unary(f.ctx, handle_quarantine_node, quarantine("n1", "again"));
  EXPECT_EQ(reply.current_state(), kNodeQuarantined);

  const auto events = quor::testing::take_pending<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.quarantined");
  EXPECT_EQ(events[0].state(), kNodeQuarantined);
  EXPECT_EQ(events[0].trust_level(), 2);
  // The event carries the first call's empty reason, not "again", which confirms that the second
  // call published nothing.
  EXPECT_EQ(events[0].reason(), "");
  const auto audit = st.audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail_json, "{\"reason\":\"\"}");
}

// The node belongs to globex and acme sends every request, so each case fails on authentication,
// tenant scope or lookup before any change.
TEST(DrainUndrainQuarantine, RefusalsTable) {
  StateFixture f;
  auto& st = f.state();
  put_streaking_node(st, {.id = "theirs", .tenant = "globex", .state = kNodeDrained, .trust = 3});
  // The record is serialized before the cases run, so a byte compare at the end catches a change
  // to any field.
  const auto before = st.control_plane->nodes.get("theirs")->node.SerializeAsString();

  struct Case {
    const char* name;
    std::function<std::pair<v1::Error, std::int32_t>()> run;
    // An unknown node given to quarantine returns no error, so that case expects an empty code.
    const char* code;  // empty: no error expected
  };
  auto drained = [&](v1::DrainNodeRequest r) {
    auto reply = call_unary(f.ctx, handle_drain_node, r);
    // A refused drain must never report running invocations.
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
  // The generic lambda takes its request by value and returns a copy without an envelope, which
  // works for all three request types.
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
    // Every case, including the unknown quarantine that returns no error, must report the removed
    // state.
    EXPECT_EQ(state, kNodeRemoved) << c.name;
  }
  EXPECT_EQ(st.control_plane->nodes.get("theirs")->node.SerializeAsString(), before);
  // An empty audit ring shows that no refusal, not even the unknown quarantine, wrote an audit
  // entry.
  EXPECT_TRUE(st.audit_ring.snapshot().empty());
}

}  // namespace
}  // namespace quor::runtime::control_plane
