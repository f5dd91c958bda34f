/*
 * Tests the heartbeat handler, which checks the caller, updates the node's record and returns its
 * state, trust, directives, back-pressure and open circuits. Accepted heartbeats build a healthy
 * streak that moves a node from probation to healthy on the third. A heartbeat whose certificate
 * fingerprint does not match the registered one marks the node suspect and offline, yet still
 * records its data. Drained and quarantined nodes keep their state. Ability lists are merged from
 * added and removed names, including under concurrent heartbeats, and refusals change nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/control.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "support/circuit_records.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::put_circuit;
using quor::testing::StateFixture;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Registration writes one audit entry, which the audit counts below include, and its reply is not
// checked.
void register_node(StateFixture& f, const std::string& id, const std::string& fingerprint = "") {
  v1::RegisterNodeRequest r;
  *r.mutable_envelope() = quor::testing::envelope("acme");
  r.set_node_id(id);
  r.set_cert_fingerprint(fingerprint);
  call_unary(f.ctx, handle_register_node, r);
}

v1::HeartbeatRequest beat(const std::string& id, const std::string& tenant = "acme") {
  v1::HeartbeatRequest r;
  *r.mutable_envelope() = quor::testing::envelope(tenant);
  // A fixed request id lets the test match the audit entry to this heartbeat.
  r.mutable_envelope()->set_request_id("req-hb");
  r.set_node_id(id);
  return r;
}

v1::HeartbeatRequest beat_with_fingerprint(const std::string& id, const std::string& fp) {
  auto r = beat(id);
  r.mutable_channel()->set_cert_fingerprint(fp);
  return r;
}

// Each heartbeat advances the clock 1000 ms, and the third lifts state and trust from 2 to 3
// together.
TEST(Heartbeat, ThirdAcceptedHeartbeatMakesTheNodeHealthy) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  register_node(f, "n1", "fp");
  auto membership = st.membership_tx->subscribe();

  const std::int32_t states[] = {2, 2, 3};
  for (int i = 0; i < 3; ++i) {
    // The clock moves before each call, so the final record must show the time of the third
    // heartbeat.
    f.clock->set(kNow + 1000 * (i + 1));
    auto reply = call_unary(f.ctx, handle_heartbeat, beat_with_fingerprint("n1", "fp"));
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.current_state(), states[i]);
    EXPECT_EQ(reply.current_trust(), states[i]);
    EXPECT_TRUE(reply.directives().empty());
    EXPECT_FALSE(reply.key_rotation_required());
    EXPECT_TRUE(reply.has_node_pressure());
  }
  const auto record = st.control_plane->nodes.get("n1");
  // Three accepted heartbeats leave a trust score of 50 and a streak of 3.
  EXPECT_EQ(record->trust_score, 50u);
  EXPECT_EQ(record->healthy_streak, 3u);
  EXPECT_EQ(record->node.last_heartbeat_unix_ms(), kNow + 3000);
  EXPECT_EQ(record->node.last_seen_unix_ms(), kNow + 3000);

  // Only the move to healthy is announced, and the two heartbeats that stayed in probation send no
  // event.
  const auto events = quor::testing::take_pending<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.healthy");
  EXPECT_EQ(events[0].reason(), "healthy heartbeat streak");
  EXPECT_EQ(events[0].state(), 3);
  EXPECT_EQ(events[0].trust_level(), 3);
  EXPECT_EQ(events[0].timestamp_unix_ms(), kNow + 3000);

  const auto audit = st.audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 4u);  // registration, then one per heartbeat
  EXPECT_EQ(audit[3].action, "node.heartbeat");
  // The heartbeat audit entry has an empty JSON object as detail, and request_id comes from the
  // envelope.
  EXPECT_EQ(audit[3].detail_json, "{}");
  EXPECT_EQ(audit[3].request_id, "req-hb");
}

// A mismatch marks the node suspect and asks for key rotation and diagnostics, but the heartbeat's
// own data is still saved.
TEST(Heartbeat, FingerprintMismatchSuspectsTheNodeUntilAMatchingHeartbeat) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  register_node(f, "n1", "fp");
  auto membership = st.membership_tx->subscribe();

  auto request = beat("n1");  // a registered fingerprint and no channel is a mismatch
  request.mutable_resources()->set_queue_depth(7);
  request.add_added_abilities("a");
  f.clock->set(kNow + 500);
  auto reply = call_unary(f.ctx, handle_heartbeat, request);
  EXPECT_FALSE(reply.has_error());
  // The mismatch makes the node suspect without a membership event, as the empty event queue
  // further down confirms.
  EXPECT_EQ(reply.current_state(), kNodeSuspect);
  EXPECT_TRUE(reply.key_rotation_required());
  ASSERT_EQ(reply.directives_size(), 1);
  EXPECT_EQ(reply.directives(0).directive_type(), "report_diagnostics");
  // The directive id starts with dir-, which rfind at position 0 checks.
  EXPECT_EQ(reply.directives(0).directive_id().rfind("dir-", 0), 0u);
  EXPECT_EQ(reply.directives(0).params().at("reason"), "cert_fingerprint_mismatch");
  auto record = st.control_plane->nodes.get("n1");
  // A mismatched heartbeat leaves the node offline while its heartbeat time is still updated.
  EXPECT_FALSE(record->node.online());
  // The heartbeat still counts as a sign of life and still updates the record.
  EXPECT_EQ(record->node.last_heartbeat_unix_ms(), kNow + 500);
  EXPECT_EQ(record->node.resources().queue_depth(), 7);
  EXPECT_EQ(record->node.abilities(0), "a");
  EXPECT_EQ(st.audit_ring.snapshot().back().action, "node.heartbeat");
  EXPECT_TRUE(quor::testing::take_pending<v1::WatchMembershipResponse>(membership).empty());

  reply = call_unary(f.ctx, handle_heartbeat, beat_with_fingerprint("n1", "fp"));
  EXPECT_EQ(reply.current_state(), kNodeProbation);
  // After the matching heartbeat the streak is 1 and the state is probation, which the handler
  // announces as node.recovered.
  EXPECT_EQ(st.control_plane->nodes.get("n1")->healthy_streak, 1u);
  EXPECT_TRUE(st.control_plane->nodes.get("n1")->node.online());
  const auto events = quor::testing::take_pending<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.recovered");
  EXPECT_EQ(events[0].reason(), "heartbeat restored");
  EXPECT_EQ(events[0].state(), kNodeProbation);
}

// A suspect node with trust 4 returns to healthy at once, without going through probation, and
// keeps trust 4.
TEST(Heartbeat, SuspectNodeWithEarnedTrustRecoversStraightToHealthy) {
  StateFixture f({}, kNow);
  // No fingerprint is registered here, and a heartbeat without a channel is then not a mismatch.
  register_node(f, "n1");
  f.state().control_plane->nodes.with_entry("n1", [](NodeRecord* r) {
    r->node.set_state(kNodeSuspect);
    r->node.set_trust_level(4);
  });
  auto reply = call_unary(f.ctx, handle_heartbeat, beat("n1"));
  EXPECT_EQ(reply.current_state(), kNodeHealthy);
  EXPECT_EQ(reply.current_trust(), 4);
}

// Operator-held states survive a streak of good heartbeats and a mismatch alike, though the streak
// and the online flag still change.
TEST(Heartbeat, DrainedAndQuarantinedNodesStayWhereTheOperatorPutThem) {
  for (const std::int32_t held : {kNodeDrained, kNodeQuarantined}) {
    StateFixture f({}, kNow);
    register_node(f, "n1", "fp");
    f.state().control_plane->nodes.with_entry("n1",
                                              [&](NodeRecord* r) { r->node.set_state(held); });
    for (int i = 0; i < 4; ++i) {
      auto reply = call_unary(f.ctx, handle_heartbeat, beat_with_fingerprint("n1", "fp"));
      EXPECT_EQ(reply.current_state(), held);
    }
    // The streak keeps growing to 4 even though the state never moves.
    EXPECT_EQ(f.state().control_plane->nodes.get("n1")->healthy_streak, 4u);
    auto reply = call_unary(f.ctx, handle_heartbeat, beat_with_fingerprint("n1", "wrong"));
    EXPECT_EQ(reply.current_state(), held);
    EXPECT_TRUE(reply.key_rotation_required());
    EXPECT_EQ(reply.directives_size(), 1);
    EXPECT_FALSE(f.state().control_plane->nodes.get("n1")->node.online());
  }
}

TEST(Heartbeat, BackPressureFollowsTheQueueDepth) {
  StateFixture f({}, kNow);
  register_node(f, "n1");
  struct Case {
    std::int32_t depth;
    std::int32_t wait;
    double load;
    bool throttled;
  };
  // The table implies a wait of twice the depth capped at 30000, a load of depth over 500 capped
  // at 1.0, throttling above depth 200, and a negative depth treated as 0: for example 201 gives
  // 402 ms, 0.402 and throttled.
  const Case cases[] = {{0, 0, 0.0, false},      {150, 300, 0.3, false}, {200, 400, 0.4, false},
                        {201, 402, 0.402, true}, {600, 1200, 1.0, true}, {20000, 30000, 1.0, true},
                        {-5, 0, 0.0, false}};
  for (const auto& c : cases) {
    auto request = beat("n1");
    request.mutable_resources()->set_queue_depth(c.depth);
    const auto p = call_unary(f.ctx, handle_heartbeat, request).node_pressure();
    EXPECT_EQ(p.queue_depth(), c.depth);
    EXPECT_EQ(p.estimated_wait_ms(), c.wait) << c.depth;
    EXPECT_DOUBLE_EQ(p.load_factor(), c.load) << c.depth;
    EXPECT_EQ(p.throttled(), c.throttled) << c.depth;
  }
}

using Names = std::vector<std::string>;

// The held list is written straight into the record, so the merge starts from a known list.
void set_abilities(StateFixture& f, const std::string& id, const Names& abilities) {
  f.state().control_plane->nodes.with_entry(id, [&](NodeRecord* r) {
    r->node.mutable_abilities()->Assign(abilities.begin(), abilities.end());
  });
}

Names abilities_of(StateFixture& f, const std::string& id) {
  const auto record = f.state().control_plane->nodes.get(id);
  return Names(record->node.abilities().begin(), record->node.abilities().end());
}

v1::HeartbeatRequest beat_changing(const Names& added, const Names& removed) {
  auto request = beat("n1");
  request.mutable_added_abilities()->Assign(added.begin(), added.end());
  request.mutable_removed_abilities()->Assign(removed.begin(), removed.end());
  return request;
}

TEST(Heartbeat, AbilityChangesAreMergedIntoTheNodesList) {
  struct Case {
    const char* name;
    Names held, added, removed, expected;
  };
  // Held names keep their order, new names follow in request order and appear once, a name that is
  // both added and removed ends up absent, and every held copy of a removed name goes: x, y with
  // a, a, x, b added and b, y removed gives x, a.
  const std::vector<Case> cases = {
      {"added once, removal wins", {"x", "y"}, {"a", "a", "x", "b"}, {"b", "y"}, {"x", "a"}},
      {"added in request order", {}, {"c", "a", "b"}, {}, {"c", "a", "b"}},
      {"held duplicates stay", {"x", "y", "x"}, {"y", "z"}, {}, {"x", "y", "x", "z"}},
      {"every copy is removed", {"x", "y", "x"}, {}, {"x", "x"}, {"y"}},
      {"removing what is absent", {"a", "b"}, {}, {"q"}, {"a", "b"}},
      {"everything removed", {"a"}, {"b"}, {"b", "a"}, {}},
      {"names are exact", {"a"}, {"A", "", "a "}, {}, {"a", "A", "", "a "}},
  };
  for (const auto& c : cases) {
    StateFixture f({}, kNow);
    register_node(f, "n1");
    set_abilities(f, "n1", c.held);
    const auto reply = call_unary(f.ctx, handle_heartbeat, beat_changing(c.added, c.removed));
    EXPECT_FALSE(reply.has_error()) << c.name;
    EXPECT_EQ(abilities_of(f, "n1"), c.expected) << c.name;
  }
}

TEST(Heartbeat, LargeAbilityListsMerge) {
  StateFixture f({}, kNow);
  register_node(f, "n1");
  auto name = [](int i) { return "ability-" + std::to_string(i); };
  Names held, added, removed;
  // Held is 0 to 99999 and added is 50000 to 249999, while 0 to 49999 and 200000 to 249999 are
  // removed, leaving 50000 to 199999 in order.
  for (int i = 0; i < 100'000; ++i) held.push_back(name(i));
  for (int i = 50'000; i < 250'000; ++i) added.push_back(name(i));
  for (int i = 0; i < 50'000; ++i) removed.push_back(name(i));
  for (int i = 200'000; i < 250'000; ++i) removed.push_back(name(i));
  set_abilities(f, "n1", held);

  call_unary(f.ctx, handle_heartbeat, beat_changing(added, removed));
  const Names result = abilities_of(f, "n1");
  // 199999 minus 50000 plus one gives 150000 names, each checked in place against its expected
  // index.
  ASSERT_EQ(result.size(), 150'000u);
  for (std::size_t i = 0; i < result.size(); ++i) {
    ASSERT_EQ(result[i], name(50'000 + static_cast<int>(i)));
  }
}

// Heartbeats of one node that change its abilities at the same time each keep their change.
TEST(Heartbeat, ConcurrentAbilityChangesAreAllKept) {
  StateFixture f({}, kNow);
  register_node(f, "n1");
  auto name = [](int thread, int beat) {
    return std::to_string(thread) + "-" + std::to_string(beat);
  };
  Names expected = {"shared"};
  std::vector<std::thread> threads;
  // Eight threads each send 50 heartbeats that add their own name and shared, so 400 unique names
  // plus shared must all survive.
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 50; ++i) expected.push_back(name(t, i));
    threads.emplace_back([&f, &name, t] {
      for (int i = 0; i < 50; ++i) {
        call_unary(f.ctx, handle_heartbeat, beat_changing({name(t, i), "shared"}, {}));
      }
    });
  }
  for (auto& t : threads) t.join();
  Names result = abilities_of(f, "n1");
  std::sort(result.begin(), result.end());
  std::sort(expected.begin(), expected.end());
  // Sorting both lists makes the check independent of thread order, and shared must appear exactly
  // once despite 400 additions.
  EXPECT_EQ(result, expected);
}

// Circuits of n1 in states 2 and 3, named open and half, are listed, while the closed one and the
// one on n10 are not.
TEST(Heartbeat, ListsOnlyOpenAndHalfOpenCircuitsOfTheNode) {
  StateFixture f({}, kNow);
  register_node(f, "n1");
  put_circuit(f.state(), "n1", "closed");
  put_circuit(
      f.state(), "n1", "open",
      {.last_failure_unix_ms = 10, .state_changed_at_unix_ms = 20, .state = 2, .failure_count = 5});
  put_circuit(f.state(), "n1", "half", {.state = 3, .success_count = 1});
  put_circuit(f.state(), "n10", "open", {.state = 2, .failure_count = 5});
  auto reply = call_unary(f.ctx, handle_heartbeat, beat("n1"));
  ASSERT_EQ(reply.open_circuits_size(), 2);
  for (const auto& c : reply.open_circuits()) {
    // Each listed scope starts with n1 and the separator, so n10's circuit cannot match by prefix.
    EXPECT_EQ(c.scope().rfind("n1\x1f", 0), 0u);
    EXPECT_NE(c.state(), 1);
    if (c.state() == 2) {
      EXPECT_EQ(c.failure_count(), 5);
      EXPECT_EQ(c.last_failure_unix_ms(), 10);
      EXPECT_EQ(c.state_changed_at_unix_ms(), 20);
    }
  }
}

// The record is serialized and the audit count noted first, so every refusal can be checked to
// change and audit nothing.
TEST(Heartbeat, RefusalsChangeNothingAndAuditNothing) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  register_node(f, "n1");
  const auto before = st.control_plane->nodes.get("n1")->node.SerializeAsString();
  const std::size_t audited = st.audit_ring.snapshot().size();

  v1::HeartbeatRequest no_envelope;
  no_envelope.set_node_id("n1");
  auto reply = call_unary(f.ctx, handle_heartbeat, no_envelope);
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.current_state(), kNodeRemoved);
  // Even a refused heartbeat carries a back-pressure block and reports the removed state.
  EXPECT_TRUE(reply.has_node_pressure());
  EXPECT_TRUE(reply.directives().empty());

  reply = call_unary(f.ctx, handle_heartbeat, beat("n1", "globex"));
  EXPECT_EQ(reply.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  // The tenant refusal names both tenants, acme owning the node and globex calling.
  EXPECT_EQ(reply.error().context().at("resource_tenant_id"), "acme");
  EXPECT_EQ(reply.error().context().at("caller_tenant_id"), "globex");
  EXPECT_EQ(reply.current_state(), kNodeRemoved);

  // An unknown or empty node id gets a non-retryable not-found error and one re_register directive
  // with no parameters.
  for (const char* id : {"ghost", ""}) {
    reply = call_unary(f.ctx, handle_heartbeat, beat(id));
    EXPECT_EQ(reply.error().code(), "QUOR_NODE_NOT_FOUND");
    EXPECT_EQ(reply.error().message(), "node must register before heartbeat");
    EXPECT_FALSE(reply.error().retryable());
    ASSERT_EQ(reply.directives_size(), 1);
    EXPECT_EQ(reply.directives(0).directive_type(), "re_register");
    EXPECT_TRUE(reply.directives(0).params().empty());
    EXPECT_EQ(reply.current_state(), kNodeRemoved);
    EXPECT_EQ(reply.current_trust(), 0);
    // A refused heartbeat must not create a record for the id it names.
    EXPECT_FALSE(st.control_plane->nodes.contains(id));
  }
  EXPECT_EQ(st.control_plane->nodes.get("n1")->node.SerializeAsString(), before);
  EXPECT_EQ(st.audit_ring.snapshot().size(), audited);
}

}  // namespace
}  // namespace quor::runtime::control_plane
