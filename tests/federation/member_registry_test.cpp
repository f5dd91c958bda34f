/*
 * Tests the hub's member registry: how refresh_member_nodes turns a member's reported nodes and
 * abilities into rows of federated_nodes and an entry in member_node_lists, how remove_member and
 * the sweep take those rows away, and which rows tenant_federated_nodes returns. A member is put
 * into fed.members first and then refreshed by its id, the order put_member keeps. The sweep tests
 * run federation_sweep_pass to completion with the fixture clock fixed at kFedNow, so every
 * heartbeat and invocation age below is exact.
 */
#include "services/federation/member_registry.h"

#include <gtest/gtest.h>

#include "federation/federation_records.h"
#include "support/coro.h"
#include "support/state_fixture.h"

namespace quor::runtime::federation {
namespace {

using quor::testing::fed_ability;
using quor::testing::fed_node;
using quor::testing::kFedNow;
using quor::testing::StateFixture;

// Fills the fields the registry reads: the label is the id plus "-label", the federation id is
// "fed-" plus the id, the tenant is acme, and the heartbeat defaults to kFedNow so the member
// counts as fresh in a sweep.
FederationMember member(const std::string& id, std::vector<v1::NodeDescriptor> nodes,
                        std::vector<v1::FederatedAbilitySummary> abilities = {},
                        std::int64_t last_heartbeat = kFedNow) {
  FederationMember m;
  m.runtime_id = id;
  m.runtime_label = id + "-label";
  m.federation_id = "fed-" + id;
  m.tenant_id = "acme";
  m.nodes = std::move(nodes);
  m.abilities = std::move(abilities);
  m.last_heartbeat_unix_ms = last_heartbeat;
  return m;
}

void put_member(FederationState& fed, FederationMember m) {
  // The id is copied first because m is moved into the map on the next line.
  const std::string id = m.runtime_id;
  fed.members.insert_or_assign(id, std::move(m));
  // The count is raised by hand here; remove_member and the sweep lower it, which the later count
  // checks rely on.
  fed.member_count.fetch_add(1);
  // refresh_member_nodes reads the member back from fed.members by id, so it has to run after the
  // insert.
  refresh_member_nodes(fed, id);
}

std::string owner_of(const FederationState& fed, const std::string& node_id) {
  auto row = fed.federated_nodes.get(node_id);
  return row ? row->owner_runtime_id() : "<none>";
}

TEST(RefreshMemberNodes, RowsFollowTheReportOfTheMembersOwnTenant) {
  StateFixture f;
  auto& fed = *f.state().federation;
  put_member(fed, member("rt-a", {fed_node("n1"), fed_node("n2"), fed_node("alien", "other")},
                         {fed_ability("echo", "n1"), fed_ability("stray", "nowhere"),
                          fed_ability("sum", "n1")}));

  auto n1 = fed.federated_nodes.get("n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->owner_runtime_id(), "rt-a");
  EXPECT_EQ(n1->owner_runtime_label(), "rt-a-label");
  EXPECT_EQ(n1->last_heartbeat_unix_ms(), kFedNow);
  // Abilities attach to their node's row in report order; stray names node "nowhere", which has no
  // row, and is dropped, leaving echo then sum.
  ASSERT_EQ(n1->abilities_size(), 2);
  EXPECT_EQ(n1->abilities(0).ability_name(), "echo");
  EXPECT_EQ(n1->abilities(1).ability_name(), "sum");
  EXPECT_EQ(fed.federated_nodes.get("n2")->abilities_size(), 0);
  // A node of another tenant is not the member's to offer.
  EXPECT_FALSE(fed.federated_nodes.contains("alien"));
  // The list holds the member's own rows in report order; alien is left out of it too.
  EXPECT_EQ(*fed.member_node_lists.get("rt-a"), (std::vector<std::string>{"n1", "n2"}));

  // A later report without n2 takes n2's row away.
  fed.members.with_entry("rt-a", [](FederationMember* m) { m->nodes = {fed_node("n1")}; });
  // The refresh works from the new report, so n2, still owned by rt-a but no longer reported,
  // loses both its row and its place in the list.
  refresh_member_nodes(fed, "rt-a");
  EXPECT_FALSE(fed.federated_nodes.contains("n2"));
  EXPECT_EQ(*fed.member_node_lists.get("rt-a"), (std::vector<std::string>{"n1"}));
}

TEST(RefreshMemberNodes, ANodeOfALiveMemberIsNotTakenOver) {
  StateFixture f;
  auto& fed = *f.state().federation;
  put_member(fed, member("rt-a", {fed_node("shared")}));
  put_member(fed, member("rt-b", {fed_node("shared"), fed_node("own")}));
  // rt-a refreshed first, so the shared row stays rt-a's; rt-b's list records just the node it
  // actually got.
  EXPECT_EQ(owner_of(fed, "shared"), "rt-a");
  EXPECT_EQ(*fed.member_node_lists.get("rt-b"), (std::vector<std::string>{"own"}));

  // B's refreshes never remove A's row; once A is gone, B's next refresh takes the node.
  ASSERT_TRUE(remove_member(fed, "rt-a", [](const FederationMember&) { return true; }));
  // Removing rt-a deletes the rows it owned, so shared has no row until another member refreshes.
  EXPECT_FALSE(fed.federated_nodes.contains("shared"));
  refresh_member_nodes(fed, "rt-b");
  EXPECT_EQ(owner_of(fed, "shared"), "rt-b");
}

TEST(RemoveMember, TakesOnlyTheRowsTheMemberStillOwns) {
  StateFixture f;
  auto& fed = *f.state().federation;
  put_member(fed, member("rt-a", {fed_node("n1"), fed_node("n2")}));
  // n2's row changed hands outside A's refreshes (for instance the hub's own hub list).
  v1::FederatedNodeEntry foreign;
  *foreign.mutable_node() = fed_node("n2");
  // The row now names another owner, while rt-a's list still names n2.
  foreign.set_owner_runtime_id("rt-elsewhere");
  fed.federated_nodes.insert_or_assign("n2", foreign);

  auto removed = remove_member(fed, "rt-a", [](const FederationMember&) { return true; });
  ASSERT_TRUE(removed);
  // removed_nodes is 2, matching rt-a's two listed nodes, while the checks below show just n1's
  // row deleted and n2's row kept.
  EXPECT_EQ(removed->removed_nodes, 2u);
  EXPECT_FALSE(fed.federated_nodes.contains("n1"));
  EXPECT_EQ(owner_of(fed, "n2"), "rt-elsewhere");
  EXPECT_EQ(fed.member_count.load(), 0u);
}

TEST(TenantFederatedNodes, OnlyRowsWithANodeOfThatTenant) {
  StateFixture f;
  auto& fed = *f.state().federation;
  put_member(fed, member("rt-a", {fed_node("n1")}));
  v1::FederatedNodeEntry bare;
  bare.set_owner_runtime_id("rt-x");
  fed.federated_nodes.insert_or_assign("bare", bare);
  v1::FederatedNodeEntry other;
  *other.mutable_node() = fed_node("o1", "Acme");
  fed.federated_nodes.insert_or_assign("o1", other);

  // Of the three rows n1 alone qualifies: bare has no node, and o1's tenant Acme differs from acme
  // in case, so the tenant match is case-sensitive.
  const auto rows = tenant_federated_nodes(fed, "acme");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node().node_id(), "n1");
  // An empty tenant returns nothing, not even the bare row.
  EXPECT_TRUE(tenant_federated_nodes(fed, "").empty());
}

TEST(FederationSweep, ExpelsAtTheRemovalAgeAndAuditsEach) {
  StateFixture f({}, kFedNow);
  auto& st = f.state();
  auto& fed = *st.federation;
  const std::int64_t age = st.config.federation_member_remove_after_ms;
  // Age equal to the removal limit means removal, so the limit is inclusive; young, one
  // millisecond short of it, stays, and ahead, with a negative age, stays too.
  put_member(fed, member("due", {fed_node("d1"), fed_node("d2")}, {}, kFedNow - age));
  put_member(fed, member("young", {fed_node("y1")}, {}, kFedNow - age + 1));
  // A clock set back: the heartbeat lies ahead, the age is negative.
  put_member(fed, member("ahead", {}, {}, kFedNow + 5000));
  // A heartbeat window and a spec version are seeded for due to show which per-member state the
  // sweep clears: the version goes, the window stays.
  fed.heartbeat_windows.insert_or_assign("due", {kFedNow - 1000, 3});
  fed.member_spec_versions.insert_or_assign("due", std::make_shared<std::atomic<std::uint64_t>>(2));

  quor::testing::run_coro(federation_sweep_pass(f.ctx));

  EXPECT_FALSE(fed.members.contains("due"));
  EXPECT_TRUE(fed.members.contains("young"));
  EXPECT_TRUE(fed.members.contains("ahead"));
  EXPECT_EQ(fed.member_count.load(), 2u);
  EXPECT_FALSE(fed.federated_nodes.contains("d1"));
  EXPECT_FALSE(fed.federated_nodes.contains("d2"));
  EXPECT_TRUE(fed.federated_nodes.contains("y1"));
  EXPECT_FALSE(fed.member_spec_versions.contains("due"));
  EXPECT_TRUE(fed.heartbeat_windows.contains("due"));

  const auto ring = st.audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].action, "federation.member_removed");
  EXPECT_EQ(ring[0].outcome, "success");
  EXPECT_EQ(ring[0].node_id, "due");
  EXPECT_EQ(ring[0].tenant_id, "acme");
  // rfind with position 0 can only match at the start, so this checks that the request id begins
  // with fed-sweep-.
  EXPECT_EQ(ring[0].request_id.rfind("fed-sweep-", 0), 0u);
  EXPECT_EQ(ring[0].detail_json,
            R"({"federation_id":"fed-due","reason":"heartbeat_timeout","removed_nodes":2})");
}

TEST(FederationSweep, PurgesFinishedRecordsAfterRetentionAndAbandonedOnesLater) {
  StateFixture f({}, kFedNow);
  auto& st = f.state();
  auto& fed = *st.federation;
  // Terminal records are kept for retention after completion; dispatched ones for longest_wait
  // plus retention after creation.
  const std::int64_t retention = st.config.federation_invocation_retention_ms;
  // The longest wait anyone can be in (the request time-out bound, 300 s by default).
  const std::int64_t longest_wait = 300000;
  struct Case {
    std::string id;
    std::uint32_t state;
    std::int64_t created;
    std::int64_t completed;
    bool purged;
  };
  // Boundaries are tested on both sides: done-old, completed exactly retention ago, goes;
  // done-fresh, completed one millisecond later, stays although it was created retention ago, so
  // creation time does not decide for terminal records. A terminal record with no completion time
  // is kept. waiting, one millisecond short of longest_wait plus retention since creation, stays;
  // abandoned, at exactly that age, goes.
  const std::vector<Case> cases = {
      {"done-old", kFederatedCompleted, kFedNow - retention - 10, kFedNow - retention, true},
      {"done-fresh", kFederatedFailed, kFedNow - retention, kFedNow - retention + 1, false},
      {"timed-out-old", kFederatedTimedOut, 0, kFedNow - retention, true},
      {"terminal-no-time", kFederatedCompleted, 0, 0, false},
      {"waiting", kFederatedDispatched, kFedNow - longest_wait - retention + 1, 0, false},
      {"abandoned", kFederatedDispatched, kFedNow - longest_wait - retention, 0, true},
  };
  for (const auto& c : cases) {
    FederatedInvocationRecord r;
    r.federated_invocation_id = c.id;
    r.owner_runtime_id = "rt-a";
    r.state = c.state;
    r.created_at_unix_ms = c.created;
    r.completed_at_unix_ms = c.completed;
    fed.invocations.insert_or_assign(c.id, r);
    // with_entry_or_insert creates rt-a's empty set on the first case, then each case adds its id.
    fed.in_flight.with_entry_or_insert(
        "rt-a", [] { return InFlightSet(); }, [&](InFlightSet& s) { s.insert(c.id); });
  }

  quor::testing::run_coro(federation_sweep_pass(f.ctx));

  // A purged record must also leave rt-a's in-flight set, while kept ones stay in both places.
  const InFlightSet in_flight = *fed.in_flight.get("rt-a");
  for (const auto& c : cases) {
    EXPECT_EQ(!fed.invocations.contains(c.id), c.purged) << c.id;
    EXPECT_EQ(!in_flight.contains(c.id), c.purged) << c.id;
  }
}

}  // namespace
}  // namespace quor::runtime::federation
