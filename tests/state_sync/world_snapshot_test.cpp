#include <gtest/gtest.h>

#include <map>

#include "control_plane/node_fixture.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/state_sync/state_sync.h"
#include "services/stream/stream_state.h"
#include "state_sync/state_fixture_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::state_sync {
namespace {

using quor::testing::call_unary;
using quor::testing::put_install;
using quor::testing::put_invocation;
using quor::testing::put_node;
using quor::testing::StateFixture;

constexpr std::int64_t kNow = 1'700'000'000'000;

v1::WorldSnapshot snapshot_of(StateFixture& f, const std::string& tenant) {
  auto reply = call_unary(f.ctx, handle_get_world_snapshot,
                          quor::testing::with_envelope(v1::GetWorldSnapshotRequest{}, tenant));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.header().status(), "completed");
  return reply.snapshot();
}

TEST(GetWorldSnapshot, AnEmptyTenantGetsAnEmptyHealthyPicture) {
  StateFixture f({}, kNow);
  put_node(f.state(), "other", "globex", kNodeHealthy, 3);
  const auto s = snapshot_of(f, "acme");
  EXPECT_TRUE(s.nodes().empty());
  EXPECT_TRUE(s.capabilities().empty());
  EXPECT_EQ(s.running_invocations(), 0);
  EXPECT_TRUE(s.has_health());
  EXPECT_EQ(s.health().total_nodes(), 0);
  EXPECT_DOUBLE_EQ(s.health().invocation_success_rate(), 1.0);
  EXPECT_TRUE(s.health().slo_met());
  EXPECT_EQ(s.generated_at_unix_ms(), kNow);

  auto unauthenticated =
      call_unary(f.ctx, handle_get_world_snapshot, v1::GetWorldSnapshotRequest{});
  EXPECT_EQ(unauthenticated.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_FALSE(unauthenticated.has_snapshot());
}

TEST(GetWorldSnapshot, GathersTheTenantsWorld) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  put_node(st, "n1", "acme", kNodeHealthy, 4);
  put_node(st, "n2", "acme", kNodeDrained, 3);
  put_node(st, "x", "globex", kNodeHealthy, 3);
  put_install(st, "i1", "n1", "acme", "cam", "1.0", kInstallActivated, {"gpu"});
  put_install(st, "i2", "n2", "acme", "cam", "1.0", 5, {"other"});
  put_install(st, "i3", "n1", "acme", "cam", "2.0", 5);
  put_install(st, "i4", "gone", "acme", "mic", "1.0", 5);
  put_install(st, "i5", "x", "globex", "cam", "1.0", 5);
  put_invocation(st, "r1", "acme", kInvocationRunning);
  put_invocation(st, "r2", "globex", kInvocationRunning);
  st.stream->streams.insert_or_assign("s1", {"acme", "n1", "open"});
  st.stream->streams.insert_or_assign("s2", {"acme", "n1", "opening"});
  st.mission->missions.insert_or_assign("m1", {"m1", 2, 0, 0, "acme"});
  st.mission->missions.insert_or_assign("m2", {"m2", 3, 0, 0, "acme"});
  st.mission->missions.insert_or_assign("m3", {"m3", 5, 0, 0, "acme"});
  st.mission->missions.insert_or_assign("m4", {"m4", 2, 0, 0, "globex"});

  const auto s = snapshot_of(f, "acme");
  EXPECT_EQ(s.nodes_size(), 2);
  EXPECT_EQ(s.health().total_nodes(), 2);
  EXPECT_EQ(s.health().healthy_nodes(), 1);
  EXPECT_EQ(s.running_invocations(), 1);
  EXPECT_EQ(s.open_streams(), 1);
  EXPECT_EQ(s.active_missions(), 2);
  EXPECT_DOUBLE_EQ(s.health().aux_value(), 0.0);

  std::map<std::string, v1::WorldCapabilityEntry> groups;
  for (const auto& c : s.capabilities()) groups[c.ability_name() + ":" + c.version()] = c;
  ASSERT_EQ(groups.size(), 3u);
  const auto& cam1 = groups["cam:1.0"];
  ASSERT_EQ(cam1.nodes_size(), 2);
  std::map<std::string, v1::CapabilityNodeState> placements;
  for (const auto& p : cam1.nodes()) placements[p.node_id()] = p;
  EXPECT_EQ(placements["n1"].install_state(), static_cast<std::int32_t>(kInstallActivated));
  EXPECT_EQ(placements["n1"].trust_level(), 4);
  EXPECT_EQ(placements["n2"].trust_level(), 3);
  EXPECT_EQ(cam1.tags_size(), 1);  // the tags of the first install met
  // An install on a node that is no longer registered shows the probation trust level.
  EXPECT_EQ(groups["mic:1.0"].nodes(0).trust_level(), 2);
}

TEST(GetWorldSnapshot, SuccessRatioAgainstTheTarget) {
  struct Case {
    int completed, failed;
    double ratio;
    bool met;
  };
  for (const Case& c : {Case{199, 1, 0.995, true}, Case{198, 2, 0.99, false}}) {
    StateFixture f({}, kNow);
    for (int i = 0; i < c.completed; ++i) {
      put_invocation(f.state(), "c" + std::to_string(i), "acme", kInvocationCompleted);
    }
    for (int i = 0; i < c.failed; ++i) {
      put_invocation(f.state(), "f" + std::to_string(i), "acme", kInvocationFailed);
    }
    const auto health = snapshot_of(f, "acme").health();
    EXPECT_DOUBLE_EQ(health.invocation_success_rate(), c.ratio);
    EXPECT_EQ(health.slo_met(), c.met);
  }
}

}  // namespace
}  // namespace quor::runtime::state_sync
