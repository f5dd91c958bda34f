/*
 * Tests the sweep passes over runtime state: the heartbeat pass that marks silent nodes suspect or
 * removes them with their installs and circuits, the purge helpers, retention of finished
 * invocations with their idempotency records and aliases, retention of missions, and the sweeper
 * coroutines' response to cancellation. Each pass test fills the state through the fixture, runs
 * the pass once against a fixed clock, then checks the maps, the audit ring and the broadcast
 * events. Removal emits its audit entry and events before the suspect notice.
 */
#include "runtime/sweep.h"

#include <gtest/gtest.h>

#include "support/coro.h"
#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

using quor::testing::run_coro;
using quor::testing::StateFixture;

// A fixed clock makes ages exact: a node last seen at kNow - 90000 is exactly 90000 ms old.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Every node is online, in tenant acme, with trust level 3; last_heartbeat defaults to 0 so that
// last_seen alone sets its age.
void add_node(RuntimeState& st, const std::string& id, std::int32_t state, std::int64_t last_seen,
              std::int64_t last_heartbeat = 0) {
  NodeRecord r;
  r.node.set_node_id(id);
  r.node.set_tenant_id("acme");
  r.node.set_state(state);
  r.node.set_trust_level(3);
  r.node.set_last_seen_unix_ms(last_seen);
  r.node.set_last_heartbeat_unix_ms(last_heartbeat);
  r.node.set_online(true);
  st.nodes.insert_or_assign(id, r);
}

std::vector<AuditEntry> ring_of(RuntimeState& st) { return st.audit_ring.snapshot(); }

TEST(HeartbeatPass, SuspectAndRemoveAtTheThresholds) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  // One millisecond under 90000 stays healthy and exactly 90000 turns suspect, so the suspect
  // threshold is inclusive; a drained node keeps its state but goes offline.
  add_node(st, "fresh", kNodeHealthy, kNow - 89999);
  add_node(st, "stale", kNodeHealthy, kNow - 90000);
  add_node(st, "drained", kNodeDrained, kNow - 90000);
  add_node(st, "gone", kNodeProbation, kNow - 300000);
  // A heartbeat newer than last_seen counts as the last sighting.
  add_node(st, "beat", kNodeHealthy, kNow - 400000, kNow - 1000);
  // Two installs belong to the node that will be removed and go with it, leaving only i3.
  st.installs.insert_or_assign("i1", {"i1", "gone"});
  st.installs.insert_or_assign("i2", {"i2", "gone"});
  st.installs.insert_or_assign("i3", {"i3", "fresh"});
  auto membership = st.membership_tx->subscribe();
  auto changes = st.state_changes_tx->subscribe();

  run_coro(heartbeat_pass(f.ctx));

  EXPECT_EQ(st.nodes.get("fresh")->node.state(), kNodeHealthy);
  EXPECT_TRUE(st.nodes.get("fresh")->node.online());
  EXPECT_EQ(st.nodes.get("stale")->node.state(), kNodeSuspect);
  EXPECT_FALSE(st.nodes.get("stale")->node.online());
  EXPECT_EQ(st.nodes.get("drained")->node.state(), kNodeDrained);
  EXPECT_FALSE(st.nodes.get("drained")->node.online());
  EXPECT_FALSE(st.nodes.contains("gone"));
  // The node survives because its newer heartbeat is copied into last_seen and makes it only 1000
  // ms old.
  EXPECT_EQ(st.nodes.get("beat")->node.last_seen_unix_ms(), kNow - 1000);
  EXPECT_EQ(st.installs.size(), 1u);

  // The audit ring holds only the removal and the stale node's suspect entry; the drained node
  // writes none. The removal detail records its age of 300000 ms and both removed installs.
  const auto ring = ring_of(st);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].action, "node.removed");
  EXPECT_EQ(ring[0].detail_json,
            "{\"elapsed_ms\":300000,\"reason\":\"heartbeat_timeout\",\"removed_circuits\":0,"
            "\"removed_installs\":2}");
  // rfind from position 0 is a prefix test: the request id must begin with "sweep-".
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
  // A removed node is announced with trust level 0, while a suspect one keeps its level 3 and the
  // pass's clock time.
  EXPECT_EQ(removed.trust_level(), 0);
  const auto& suspect = std::get<v1::WatchMembershipResponse>(*m2);
  EXPECT_EQ(suspect.event_type(), "node.suspect");
  EXPECT_EQ(suspect.state(), kNodeSuspect);
  EXPECT_EQ(suspect.trust_level(), 3);
  EXPECT_EQ(suspect.timestamp_unix_ms(), kNow);
  // Only two membership events are sent, so going offline while drained announces nothing.
  EXPECT_FALSE(membership.try_recv().has_value());

  // A state change is published for the removal only, with its counts as string attributes.
  auto c1 = changes.try_recv();
  ASSERT_TRUE(c1);
  const auto& change = std::get<v1::WatchStateChangesResponse>(*c1);
  EXPECT_EQ(change.category(), "node");
  EXPECT_EQ(change.change_type(), "node.removed");
  EXPECT_EQ(change.attributes().at("removed_installs"), "2");
  EXPECT_EQ(change.attributes().at("removed_circuits"), "0");
  EXPECT_EQ(change.summary(), "Node removed due to heartbeat timeout");
}

TEST(HeartbeatPass, ThresholdsNeverFallBelowTheAdvertisedPeriod) {
  RuntimeConfig cfg;
  // The suspect threshold is raised to the 30000 ms period nodes are told, and a removal threshold
  // not above it becomes suspect plus one, 30001.
  cfg.heartbeat_suspect_after_ms = 10000;  // below the 30000 ms nodes are told
  cfg.heartbeat_remove_after_ms = 20000;   // not above suspect: suspect + 1
  cfg.heartbeat_sweep_interval_ms = 1000;
  StateFixture f(cfg, kNow);
  auto& st = f.state();
  // At 29999 ms a node stays healthy, at 30000 it turns suspect, and at 30001 it is removed
  // outright in one pass.
  add_node(st, "a", kNodeHealthy, kNow - 29999);
  add_node(st, "b", kNodeHealthy, kNow - 30000);
  add_node(st, "c", kNodeHealthy, kNow - 30001);
  run_coro(heartbeat_pass(f.ctx));
  EXPECT_EQ(st.nodes.get("a")->node.state(), kNodeHealthy);
  EXPECT_EQ(st.nodes.get("b")->node.state(), kNodeSuspect);
  EXPECT_FALSE(st.nodes.contains("c"));
}

TEST(HeartbeatPass, FutureTimestampsAreLeftAlone) {
  StateFixture f({}, kNow);
  // A future last_seen gives a negative age and the node is kept healthy, while the minimum int64
  // would overflow when subtracted.
  add_node(f.state(), "future", kNodeHealthy, kNow + 1'000'000);
  add_node(f.state(), "ancient", kNodeHealthy, std::numeric_limits<std::int64_t>::min());
  run_coro(heartbeat_pass(f.ctx));
  EXPECT_EQ(f.state().nodes.get("future")->node.state(), kNodeHealthy);
  EXPECT_FALSE(f.state().nodes.contains("ancient"));  // saturates, never wraps to a small age
}

TEST(Purge, RemovesOnlyTheNodesEntries) {
  StateFixture f;
  auto& st = f.state();
  // Circuit keys join the node id and the circuit name with a 0x1f separator; the n10 entry
  // survives, so "n1" does not match another node's id by bare prefix.
  st.circuits.insert_or_assign("n1\x1f" "a", {"n1\x1f" "a", "n1"});
  st.circuits.insert_or_assign("n1\x1f" "b", {"n1\x1f" "b", "n1"});
  st.circuits.insert_or_assign("n10\x1f" "a", {"n10\x1f" "a", "n10"});
  EXPECT_EQ(purge_node_circuits(st, "n1"), 2u);
  EXPECT_EQ(st.circuits.size(), 1u);
  EXPECT_EQ(purge_node_installs(st, "n1"), 0u);
}

TEST(InvocationPass, RemovesFinishedInvocationsPastRetentionWithTheirSlots) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  // Validation would refuse this; the sweeper still never keeps less than the idempotency window.
  st.config.invocation_retention_ms = 3600000;
  const std::int64_t old = kNow - 86400000;
  st.invocations.insert_or_assign("done", {"done", kInvocationCompleted, 0, old, "slot-a"});
  st.invocations.insert_or_assign("young", {"young", kInvocationFailed, 0, old + 1, ""});
  // A running invocation is kept however old it is.
  st.invocations.insert_or_assign("running", {"running", kInvocationRunning, old - 1, 0, ""});
  // Never completed: aged from its creation.
  st.invocations.insert_or_assign("created", {"created", kInvocationCancelled, old, 0, "slot-b"});
  st.idempotency_index.insert_or_assign("slot-a", "done");
  st.idempotency_index.insert_or_assign("slot-b", "newer");  // taken over: survives
  st.idempotency_fingerprints.insert_or_assign("slot-a", "done");
  st.idempotency_inflight.insert_or_assign("slot-a", {"done"});
  st.idempotency_inflight_keys.insert_or_assign("slot-a", "done");
  // Aliases go with the invocation they point to; one pointing at the kept invocation stays.
  st.invocation_aliases.insert_or_assign("alias-1", "done");
  st.invocation_aliases.insert_or_assign("alias-2", "young");

  invocation_pass(st, kNow);

  EXPECT_FALSE(st.invocations.contains("done"));
  EXPECT_FALSE(st.invocations.contains("created"));
  EXPECT_TRUE(st.invocations.contains("young"));
  EXPECT_TRUE(st.invocations.contains("running"));
  EXPECT_FALSE(st.idempotency_index.contains("slot-a"));
  EXPECT_EQ(st.idempotency_index.get("slot-b"), "newer");
  EXPECT_FALSE(st.idempotency_fingerprints.contains("slot-a"));
  EXPECT_FALSE(st.idempotency_inflight.contains("slot-a"));
  EXPECT_FALSE(st.idempotency_inflight_keys.contains("slot-a"));
  EXPECT_FALSE(st.invocation_aliases.contains("alias-1"));
  EXPECT_TRUE(st.invocation_aliases.contains("alias-2"));
  // The counters at indices 5 and 6 each record exactly one event from this pass.
  EXPECT_EQ(st.idempotency_counters[5].load(), 1u);
  EXPECT_EQ(st.idempotency_counters[6].load(), 1u);
}

TEST(MissionPass, RemovesOnlyTerminalMissionsPastRetention) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  const std::int64_t old = kNow - 86400000;
  // Of the four missions, the two with the older of either time are removed unless the mission is
  // in the state of "running"; "recent" is one millisecond too young. The pass returns how many it
  // removed.
  st.missions.insert_or_assign("done", {"done", 5, old, 0});
  st.missions.insert_or_assign("rolled", {"rolled", 8, 0, old});
  st.missions.insert_or_assign("recent", {"recent", 6, old + 1, 0});
  st.missions.insert_or_assign("running", {"running", 3, 0, old - 1});
  EXPECT_EQ(mission_pass(st, kNow), 2u);
  EXPECT_EQ(st.missions.size(), 2u);
  EXPECT_TRUE(st.missions.contains("recent"));
  EXPECT_TRUE(st.missions.contains("running"));
}

TEST(Sweepers, StopWhenTheTokenIsCancelled) {
  StateFixture f;
  sync::ShutdownToken token;
  asio::io_context io;
  int finished = 0;
  auto done = [&](std::exception_ptr) { ++finished; };
  // None of the three sweepers ends within 50 ms on its own; after cancellation each must finish
  // within five seconds.
  asio::co_spawn(io, run_heartbeat_sweeper(f.ctx, token), done);
  asio::co_spawn(io, run_invocation_sweeper(f.ctx, token), done);
  asio::co_spawn(io, run_mission_sweeper(f.ctx, token), done);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished, 0);
  token.cancel();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace quor::runtime
