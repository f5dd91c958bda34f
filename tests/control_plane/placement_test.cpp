#include "services/control_plane/placement.h"

#include <gtest/gtest.h>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::StateFixture;

void put_node(RuntimeState& st, const std::string& id, std::int32_t state, std::int32_t trust,
              std::vector<std::string> abilities = {}, const std::string& tenant = "acme") {
  NodeRecord r;
  r.node.set_node_id(id);
  r.node.set_tenant_id(tenant);
  r.node.set_state(state);
  r.node.set_trust_level(trust);
  for (auto& a : abilities) r.node.add_abilities(a);
  st.control_plane->nodes.insert_or_assign(id, r);
}

void put_install(RuntimeState& st, const std::string& id, const std::string& node,
                 const std::string& ability, std::uint32_t state,
                 std::vector<std::string> tags = {}) {
  CapabilityInstall i;
  i.install_id = id;
  i.node_id = node;
  i.tenant_id = "acme";
  i.ability_name = ability;
  i.state = state;
  i.tags = std::move(tags);
  st.capability->installs.insert_or_assign(id, i);
  st.capability->install_index.with_entry_or_insert(
      node + '\x1f' + ability, [] { return std::vector<std::string>{}; },
      [&](std::vector<std::string>& ids) { ids.push_back(id); });
}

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
  put_node(st, "ok", kNodeHealthy, 3);
  put_node(st, "drained", kNodeDrained, 3);
  put_node(st, "theirs", kNodeHealthy, 3, {}, "globex");
  put_node(st, "inactive", kNodeHealthy, 3);
  put_install(st, "i1", "inactive", "cam", 7);

  const auto chosen = select_node(st, wants("cam", "ok"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->node_id, "ok");
  EXPECT_EQ(chosen->scheduling_reason, "strategy=direct,priority=3");
  EXPECT_EQ(chosen->score.reason(), "direct routing, priority=3");
  EXPECT_DOUBLE_EQ(chosen->score.composite_score(), 1.0);
  for (const char* refused : {"ghost", "drained", "theirs", "inactive"}) {
    EXPECT_FALSE(select_node(st, wants("cam", refused))) << refused;
  }
  auto picky = wants("", "ok");
  picky.min_trust_level = 4;
  EXPECT_FALSE(select_node(st, picky));
}

TEST(SelectNode, ChoosesTheBestScoreAndBreaksTiesByNodeId) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "b", kNodeHealthy, 3, {"cam"});
  put_node(st, "a", kNodeHealthy, 3, {"cam"});
  put_node(st, "busy", kNodeHealthy, 5, {"cam"});
  st.control_plane->nodes.with_entry("busy", [](NodeRecord* r) {
    r->node.mutable_resources()->set_cpu_usage(1.0);
    r->node.mutable_resources()->set_queue_depth(150);
  });
  put_node(st, "no-ability", kNodeHealthy, 5);
  put_node(st, "deactivated", kNodeHealthy, 5, {"cam"});
  put_install(st, "i1", "deactivated", "cam", 7);

  const auto chosen = select_node(st, wants("cam"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->node_id, "a");
  EXPECT_EQ(chosen->scheduling_reason,
            "load=1.00,trust=0.60,affinity=0.90,latency=1.00,priority=3");
  EXPECT_EQ(chosen->score.reason(), chosen->scheduling_reason);
  EXPECT_DOUBLE_EQ(chosen->score.load_score(), 1.0);

  // Trust above 5 scores 0 although the node passes the trust filter.
  StateFixture g;
  put_node(g.state(), "over", kNodeHealthy, 6);
  const auto over = select_node(g.state(), wants());
  ASSERT_TRUE(over);
  EXPECT_DOUBLE_EQ(over->score.trust_score(), 0.0);
}

TEST(SelectNode, RequiredTagsNeedOneActivatedInstallCarryingAllOfThem) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "n1", kNodeHealthy, 3);
  put_node(st, "n2", kNodeHealthy, 3);
  put_install(st, "i1", "n1", "cam", kInstallActivated, {"gpu"});
  put_install(st, "i2", "n1", "mic", kInstallActivated, {"eu"});
  put_install(st, "i3", "n2", "cam", 5, {"gpu", "eu"});
  auto request = wants();
  request.required_tags = {"gpu", "eu"};
  EXPECT_FALSE(select_node(st, request));
  put_install(st, "i4", "n2", "cam", kInstallActivated, {"eu", "gpu", "x"});
  const auto chosen = select_node(st, request);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->node_id, "n2");
}

TEST(IsCapabilityActiveOnNode, WithoutIndexEntryCountsAsActive) {
  StateFixture f;
  auto& st = f.state();
  EXPECT_TRUE(is_capability_active_on_node(st, "n1", "cam"));
  put_install(st, "i1", "n1", "cam", 7);
  EXPECT_FALSE(is_capability_active_on_node(st, "n1", "cam"));
  put_install(st, "i2", "n1", "cam", kInstallActivated);
  EXPECT_TRUE(is_capability_active_on_node(st, "n1", "cam"));
}

}  // namespace
}  // namespace quor::runtime::control_plane
