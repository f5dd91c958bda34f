/*
 * Checks select_node and is_capability_active_on_node against a StateFixture state filled with
 * put_node and put_install. Each test stores nodes and installs, mostly for tenant "acme" with
 * some foreign or refused ones, then asks select_node with a request built by wants and checks the
 * chosen node id, its scheduling_reason text and its score parts. Direct routing, where the
 * request names a node, is tested apart from automatic placement, where the best score wins and
 * ties go to the lower node id. Install states and tags affect both selection and the activity
 * check, so each test adds its installs before asking.
 */
#include "services/control_plane/placement.h"

#include <gtest/gtest.h>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::put_install;
using quor::testing::put_node;
using quor::testing::StateFixture;

// Every request is for tenant "acme". An empty node id leaves the choice to scoring, and a named
// one asks for direct routing. An empty ability is also accepted: wants() alone still picks "over"
// further down.
PlacementRequest wants(std::string ability = "", std::string node = "") {
  PlacementRequest r;
  r.tenant_id = "acme";
  r.ability_name = std::move(ability);
  r.node_id = std::move(node);
  return r;
}

TEST(SelectNode, DirectRoutingChecksOnlyTheNamedNode) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "ok", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_node(st, {.id = "drained", .tenant = "acme", .state = kNodeDrained, .trust = 3});
  put_node(st, {.id = "theirs", .tenant = "globex", .state = kNodeHealthy, .trust = 3});
  put_node(st, {.id = "inactive", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  // Node "inactive" matches on tenant and state, but its only cam install is not in
  // kInstallActivated, and that is what gets it refused below.
  put_install(st, {.id = "i1", .node = "inactive", .tenant = "acme", .ability = "cam", .state = 7});

  const auto chosen = select_node(st, wants("cam", "ok"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->node_id, "ok");
  // Direct routing skips the scoring terms. The reason names only the strategy and the node's
  // trust as priority, and the composite score is fixed at 1.0.
  EXPECT_EQ(chosen->scheduling_reason, "strategy=direct,priority=3");
  EXPECT_EQ(chosen->score.reason(), "direct routing, priority=3");
  EXPECT_DOUBLE_EQ(chosen->score.composite_score(), 1.0);
  // Each one fails for its own reason: "ghost" has no record, "drained" is in kNodeDrained,
  // "theirs" belongs to another tenant, and "inactive" holds only a non-activated cam install.
  for (const char* refused : {"ghost", "drained", "theirs", "inactive"}) {
    EXPECT_FALSE(select_node(st, wants("cam", refused))) << refused;
  }
  // The trust filter still applies to direct routing. Trust 3 is below the requested minimum of 4,
  // so even the node accepted above is refused.
  auto picky = wants("", "ok");
  picky.min_trust_level = 4;
  EXPECT_FALSE(select_node(st, picky));
}

TEST(SelectNode, ChoosesTheBestScoreAndBreaksTiesByNodeId) {
  StateFixture f;
  auto& st = f.state();
  put_node(st,
           {.id = "b", .tenant = "acme", .state = kNodeHealthy, .trust = 3, .abilities = {"cam"}});
  put_node(st,
           {.id = "a", .tenant = "acme", .state = kNodeHealthy, .trust = 3, .abilities = {"cam"}});
  put_node(
      st,
      {.id = "busy", .tenant = "acme", .state = kNodeHealthy, .trust = 5, .abilities = {"cam"}});
  // with_entry edits the stored record in place. A full CPU and a queue depth of 150 keep "busy"
  // from being chosen over "a", despite its trust of 5.
  st.control_plane->nodes.with_entry("busy", [](NodeRecord* r) {
    r->node.mutable_resources()->set_cpu_usage(1.0);
    r->node.mutable_resources()->set_queue_depth(150);
  });
  // Neither "no-ability" (no abilities and no install) nor "deactivated" (its only cam install is
  // not activated) is chosen, although both have trust 5 against a's 3.
  put_node(st, {.id = "no-ability", .tenant = "acme", .state = kNodeHealthy, .trust = 5});
  put_node(st, {.id = "deactivated",
                .tenant = "acme",
                .state = kNodeHealthy,
                .trust = 5,
                .abilities = {"cam"}});
  put_install(st,
              {.id = "i1", .node = "deactivated", .tenant = "acme", .ability = "cam", .state = 7});

  const auto chosen = select_node(st, wants("cam"));
  ASSERT_TRUE(chosen);
  // "a" and "b" are built the same way, so they tie and the lower node id wins. With trust 3 the
  // reason reads trust=0.60 and priority=3.
  EXPECT_EQ(chosen->node_id, "a");
  EXPECT_EQ(chosen->scheduling_reason,
            "load=1.00,trust=0.60,affinity=0.90,latency=1.00,priority=3");
  EXPECT_EQ(chosen->score.reason(), chosen->scheduling_reason);
  EXPECT_DOUBLE_EQ(chosen->score.load_score(), 1.0);

  // Trust above 5 scores 0 although the node passes the trust filter.
  StateFixture g;
  put_node(g.state(), {.id = "over", .tenant = "acme", .state = kNodeHealthy, .trust = 6});
  const auto over = select_node(g.state(), wants());
  ASSERT_TRUE(over);
  EXPECT_DOUBLE_EQ(over->score.trust_score(), 0.0);
}

TEST(SelectNode, RequiredTagsNeedOneActivatedInstallCarryingAllOfThem) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_node(st, {.id = "n2", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_install(st, {.id = "i1",
                   .node = "n1",
                   .tenant = "acme",
                   .ability = "cam",
                   .state = kInstallActivated,
                   .tags = {"gpu"}});
  put_install(st, {.id = "i2",
                   .node = "n1",
                   .tenant = "acme",
                   .ability = "mic",
                   .state = kInstallActivated,
                   .tags = {"eu"}});
  put_install(st, {.id = "i3",
                   .node = "n2",
                   .tenant = "acme",
                   .ability = "cam",
                   .state = 5,
                   .tags = {"gpu", "eu"}});
  // n1 has both tags, but spread over two installs. n2's install with both tags is not activated.
  // So no node qualifies yet.
  auto request = wants();
  request.required_tags = {"gpu", "eu"};
  EXPECT_FALSE(select_node(st, request));
  // One activated install whose tags include both required ones is enough, even in another order
  // and with an extra tag.
  put_install(st, {.id = "i4",
                   .node = "n2",
                   .tenant = "acme",
                   .ability = "cam",
                   .state = kInstallActivated,
                   .tags = {"eu", "gpu", "x"}});
  const auto chosen = select_node(st, request);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->node_id, "n2");
}

// With no install of the ability on the node, the node counts as active. Once installs exist, one
// activated install is enough, even alongside a non-activated one.
TEST(IsCapabilityActiveOnNode, WithoutIndexEntryCountsAsActive) {
  StateFixture f;
  auto& st = f.state();
  EXPECT_TRUE(is_capability_active_on_node(st, "n1", "cam"));
  put_install(st, {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam", .state = 7});
  EXPECT_FALSE(is_capability_active_on_node(st, "n1", "cam"));
  put_install(
      st,
      {.id = "i2", .node = "n1", .tenant = "acme", .ability = "cam", .state = kInstallActivated});
  EXPECT_TRUE(is_capability_active_on_node(st, "n1", "cam"));
}

}  // namespace
}  // namespace quor::runtime::control_plane
