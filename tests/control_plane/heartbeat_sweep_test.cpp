/*
 * Tests one pass of the heartbeat sweep, which measures each node's age since it was last seen or
 * sent a heartbeat. Past the suspect threshold a node goes offline, and healthy nodes become
 * suspect; past the removal threshold the node is deleted along with its installs and circuits.
 * Each change is audited and announced on the membership and state-change streams. Further tests
 * pin down how configured thresholds are clamped, what happens with future or extreme timestamps,
 * and that purges match the node id exactly.
 */
#include "services/control_plane/heartbeat_sweep.h"

#include <gtest/gtest.h>

#include <limits>

#include "quor/v1/control.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "support/circuit_records.h"
#include "support/coro.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::put_circuit;
using quor::testing::run_coro;
using quor::testing::StateFixture;

// The fixture clock is fixed at this time, so each node's age is simply the amount subtracted from
// it.
constexpr std::int64_t kSweepNow = 1'700'000'000'000;

// An online node of "acme" last seen at `last_seen`.
void put_seen_node(RuntimeState& st, const std::string& id, std::int32_t state,
                   std::int64_t last_seen, std::int64_t last_heartbeat = 0) {
  // Every node here is set online first, so a pass that takes it offline is visible.
  auto r = quor::testing::node_record({.id = id, .tenant = "acme", .state = state, .trust = 3});
  r.node.set_last_seen_unix_ms(last_seen);
  r.node.set_last_heartbeat_unix_ms(last_heartbeat);
  r.node.set_online(true);
  quor::testing::put_node(st, std::move(r));
}

// By default 89999 ms stays healthy and 90000 ms is suspect, so the suspect threshold is reached,
// not exceeded, and 300000 ms removes.
TEST(HeartbeatPass, SuspectAndRemoveAtTheThresholds) {
  StateFixture f({}, kSweepNow);
  auto& st = f.state();
  put_seen_node(st, "fresh", kNodeHealthy, kSweepNow - 89999);
  put_seen_node(st, "stale", kNodeHealthy, kSweepNow - 90000);
  // A drained node past the threshold keeps its state and only goes offline.
  put_seen_node(st, "drained", kNodeDrained, kSweepNow - 90000);
  put_seen_node(st, "gone", kNodeProbation, kSweepNow - 300000);
  // A heartbeat newer than last_seen counts as the last sighting.
  put_seen_node(st, "beat", kNodeHealthy, kSweepNow - 400000, kSweepNow - 1000);
  // gone has two installs and fresh has one, so removing gone must delete exactly two and leave
  // one.
  st.capability->installs.insert_or_assign("i1", {.install_id = "i1", .node_id = "gone"});
  st.capability->installs.insert_or_assign("i2", {.install_id = "i2", .node_id = "gone"});
  st.capability->installs.insert_or_assign("i3", {.install_id = "i3", .node_id = "fresh"});
  // Both streams are subscribed before the pass, so its events can be read afterwards in order.
  auto membership = st.membership_tx->subscribe();
  auto changes = st.state_changes_tx->subscribe();

  run_coro(heartbeat_pass(f.ctx));

  EXPECT_EQ(st.control_plane->nodes.get("fresh")->node.state(), kNodeHealthy);
  EXPECT_TRUE(st.control_plane->nodes.get("fresh")->node.online());
  EXPECT_EQ(st.control_plane->nodes.get("stale")->node.state(), kNodeSuspect);
  EXPECT_FALSE(st.control_plane->nodes.get("stale")->node.online());
  EXPECT_EQ(st.control_plane->nodes.get("drained")->node.state(), kNodeDrained);
  EXPECT_FALSE(st.control_plane->nodes.get("drained")->node.online());
  EXPECT_FALSE(st.control_plane->nodes.contains("gone"));
  // With a heartbeat 1000 ms old the node is fresh, and the pass copies that time into last_seen.
  EXPECT_EQ(st.control_plane->nodes.get("beat")->node.last_seen_unix_ms(), kSweepNow - 1000);
  EXPECT_EQ(st.capability->installs.size(), 1u);

  const auto ring = st.audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].action, "node.removed");
  // elapsed_ms is the age that triggered removal: 300000 for gone, which had no circuits and two
  // installs.
  EXPECT_EQ(ring[0].detail_json,
            "{\"elapsed_ms\":300000,\"reason\":\"heartbeat_timeout\",\"removed_circuits\":0,"
            "\"removed_installs\":2}");
  // rfind at position 0 checks the prefix, so sweep entries carry request ids that begin with
  // sweep-.
  EXPECT_EQ(ring[0].request_id.rfind("sweep-", 0), 0u);
  EXPECT_EQ(ring[1].action, "node.suspect");
  EXPECT_EQ(ring[1].node_id, "stale");
  EXPECT_EQ(ring[1].detail_json, "{\"reason\":\"heartbeat_timeout\"}");

  // Removal first, then the suspect notice.
  auto m1 = membership.try_recv();
  auto m2 = membership.try_recv();
  ASSERT_TRUE(m1 && m2);
  const auto& removed = std::get<v1::WatchMembershipResponse>(*m1);
  EXPECT_EQ(removed.event_type(), "node.removed");
  EXPECT_EQ(removed.state(), kNodeRemoved);
  // A removed node is announced with trust 0, while the suspect node below keeps its trust of 3.
  EXPECT_EQ(removed.trust_level(), 0);
  const auto& suspect = std::get<v1::WatchMembershipResponse>(*m2);
  EXPECT_EQ(suspect.event_type(), "node.suspect");
  EXPECT_EQ(suspect.state(), kNodeSuspect);
  EXPECT_EQ(suspect.trust_level(), 3);
  // The suspect event is stamped with the sweep's clock, not the node's last sighting.
  EXPECT_EQ(suspect.timestamp_unix_ms(), kSweepNow);
  EXPECT_FALSE(membership.try_recv().has_value());

  auto c1 = changes.try_recv();
  ASSERT_TRUE(c1);
  const auto& change = std::get<v1::WatchStateChangesResponse>(*c1);
  EXPECT_EQ(change.category(), "node");
  EXPECT_EQ(change.change_type(), "node.removed");
  EXPECT_EQ(change.attributes().at("removed_installs"), "2");
  EXPECT_EQ(change.attributes().at("removed_circuits"), "0");
  EXPECT_EQ(change.summary(), "Node removed due to heartbeat timeout");
}

// Thresholds are raised so that the suspect threshold is at least 30000 and removal at least
// suspect plus one: 29999 stays, 30000 is suspect, 30001 is removed.
TEST(HeartbeatPass, ThresholdsNeverFallBelowTheAdvertisedPeriod) {
  RuntimeConfig cfg;
  cfg.heartbeat_suspect_after_ms = 10000;  // below the 30000 ms nodes are told
  cfg.heartbeat_remove_after_ms = 20000;   // not above suspect: suspect + 1
  cfg.heartbeat_sweep_interval_ms = 1000;
  StateFixture f(cfg, kSweepNow);
  auto& st = f.state();
  put_seen_node(st, "a", kNodeHealthy, kSweepNow - 29999);
  put_seen_node(st, "b", kNodeHealthy, kSweepNow - 30000);
  put_seen_node(st, "c", kNodeHealthy, kSweepNow - 30001);
  run_coro(heartbeat_pass(f.ctx));
  EXPECT_EQ(st.control_plane->nodes.get("a")->node.state(), kNodeHealthy);
  EXPECT_EQ(st.control_plane->nodes.get("b")->node.state(), kNodeSuspect);
  EXPECT_FALSE(st.control_plane->nodes.contains("c"));
}

TEST(HeartbeatPass, FutureTimestampsAreLeftAlone) {
  StateFixture f({}, kSweepNow);
  // A last sighting in the future gives a negative age, which must not make the node suspect.
  put_seen_node(f.state(), "future", kNodeHealthy, kSweepNow + 1'000'000);
  put_seen_node(f.state(), "ancient", kNodeHealthy, std::numeric_limits<std::int64_t>::min());
  run_coro(heartbeat_pass(f.ctx));
  EXPECT_EQ(f.state().control_plane->nodes.get("future")->node.state(), kNodeHealthy);
  // The age saturates, never wraps to a small one.
  EXPECT_FALSE(f.state().control_plane->nodes.contains("ancient"));
}

// The purges must match the node id exactly, so the circuit of n10 survives a purge of n1.
TEST(Purge, RemovesOnlyTheNodesEntries) {
  StateFixture f;
  auto& st = f.state();
  put_circuit(st, "n1", "a");
  put_circuit(st, "n1", "b");
  put_circuit(st, "n10", "a");
  EXPECT_EQ(invocation::purge_node_circuits(*st.invocation, "n1"), 2u);
  EXPECT_EQ(st.invocation->circuits.size(), 1u);
  // No install was added in this fixture, so the install purge finds nothing and returns zero.
  EXPECT_EQ(capability::purge_node_installs(*st.capability, "n1"), 0u);
}

}  // namespace
}  // namespace quor::runtime::control_plane
