/*
 * Tests publishing of membership and state-change events to broadcast channels, the bounded index
 * from event id to tenant, throttled logging of dropped sends, and copying of federated node
 * records. Each test subscribes to a channel from the state fixture, publishes, then reads events
 * back with try_recv. Published ids carry a fixed prefix followed by 32 hex digits.
 */
#include "runtime/publish.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "quor/console_logger.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/federation/federation_state.h"
#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

using quor::testing::StateFixture;

TEST(PublishMembership, IndexKeepsTheNewest8192EventTenants) {
  StateFixture f;
  auto& st = f.state();
  auto rx = st.membership_tx->subscribe();
  std::string first_id;
  // 8193 publications are one more than the index keeps; the first event's id is read right after
  // the first publish, since that is the entry expected to be evicted.
  for (int i = 0; i < 8193; ++i) {
    publish_membership_event(f.ctx, "node.joined", "n", 2, 2, "node registered", "acme", 1);
    if (i == 0) {
      auto got = rx.try_recv();
      first_id = std::get<v1::WatchMembershipResponse>(*got).event_id();
    }
  }
  EXPECT_FALSE(st.membership_event_tenants.contains(first_id));
  EXPECT_EQ(st.membership_event_tenants.size(), 8192u);
  // The order queue has its own mutex and must hold exactly as many keys as the index, one per
  // tenant-bearing event.
  std::lock_guard lock(st.membership_event_order.mu);
  EXPECT_EQ(st.membership_event_order.keys.size(), 8192u);
}

TEST(PublishMembership, EmptyTenantIsSentButNotIndexed) {
  StateFixture f;
  auto rx = f.state().membership_tx->subscribe();
  // An empty tenant still sends the event, with the given timestamp passed through unchanged, but
  // adds nothing to the tenant index.
  publish_membership_event(f.ctx, "node.removed", "n1", 7, 0, "heartbeat_timeout", "", 42);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  const auto& e = std::get<v1::WatchMembershipResponse>(*got);
  EXPECT_TRUE(std::regex_match(e.event_id(), std::regex("member-[0-9a-f]{32}")));
  EXPECT_EQ(e.node_id(), "n1");
  EXPECT_EQ(e.reason(), "heartbeat_timeout");
  EXPECT_EQ(e.timestamp_unix_ms(), 42);
  EXPECT_EQ(f.state().membership_event_tenants.size(), 0u);
}

TEST(PublishMembership, BatchKeepsListOrderWithDistinctIds) {
  StateFixture f;
  auto rx = f.state().membership_tx->subscribe();
  std::vector<MembershipChange> batch;
  // The three changes differ only in node id, so arrival order and distinct event ids show the
  // batch is published in list order with a fresh id each.
  for (const char* n : {"a", "b", "c"}) batch.push_back({n, "r", "acme", "node.suspect", 1, 4, 3});
  publish_membership_events(f.ctx, batch);
  std::set<std::string> ids;
  for (const char* n : {"a", "b", "c"}) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    const auto& e = std::get<v1::WatchMembershipResponse>(*got);
    EXPECT_EQ(e.node_id(), n);
    ids.insert(e.event_id());
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(PublishStateChange, ReachesWatcherWithClockTime) {
  // The fixture clock is fixed at 123456, which becomes the change's timestamp; a live publication
  // is not flagged as replayed.
  StateFixture f({}, 123456);
  auto rx = f.state().state_changes_tx->subscribe();
  publish_state_change(f.ctx, "node", "node.registered", "n1", "Node registered",
                       {{"tenant_id", "acme"}});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  const auto& c = std::get<v1::WatchStateChangesResponse>(*got);
  EXPECT_TRUE(std::regex_match(c.change_id(), std::regex("sc-[0-9a-f]{32}")));
  EXPECT_EQ(c.timestamp_unix_ms(), 123456);
  EXPECT_EQ(c.attributes().at("tenant_id"), "acme");
  EXPECT_FALSE(c.replayed());
}

TEST(PublishMembership, DropsLogFirstAndEveryHundredth) {
  StateFixture f;
  logger::ScopedLogCapture capture("trace");
  // No subscriber exists, so all 201 sends are dropped and counted, but only drops 1, 101 and 201
  // are logged: the first and then every hundredth.
  for (int i = 0; i < 201; ++i) {
    publish_membership_event(f.ctx, "node.joined", "n", 2, 2, "r", "acme", 1);
  }
  EXPECT_EQ(f.state().membership_tx_dropped.load(), 201u);
  std::vector<std::string> lines;
  for (const auto& l : capture.lines()) {
    if (l.text.find("membership_tx") != std::string::npos) lines.push_back(l.text);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN quor_runtime::runtime: broadcast: membership_tx send dropped: "
                          "first message dropped (no subscribers) event_type=node.joined"),
            std::string::npos);
  EXPECT_NE(lines[1].find("total_dropped=101"), std::string::npos);
  EXPECT_NE(lines[2].find("total_dropped=201"), std::string::npos);
}

TEST(LookupNodeRecord, ReturnsAnIndependentCopy) {
  StateFixture f;
  // An unknown node id gives an empty result rather than an error.
  EXPECT_FALSE(federation::lookup_node_record(*f.state().federation, "nope"));
  v1::FederatedNodeEntry entry;
  entry.mutable_node()->set_node_id("n1");
  entry.set_owner_runtime_id("runtime-x");
  f.state().federation->federated_nodes.insert_or_assign("n1", entry);
  auto copy = federation::lookup_node_record(*f.state().federation, "n1");
  ASSERT_TRUE(copy);
  // Changing the returned record leaves the stored entry as it was, so the lookup hands back a
  // copy.
  copy->set_owner_runtime_id("changed");
  EXPECT_EQ(f.state().federation->federated_nodes.get("n1")->owner_runtime_id(), "runtime-x");
}

}  // namespace
}  // namespace quor::runtime
