/*
 * Checks the world snapshot handler in-process. Records are planted directly in a fixture's state,
 * the handler is called with an envelope naming one tenant, and the reply is inspected. Every
 * node, capability group, invocation, stream and mission count must come only from that tenant's
 * records, whatever node they sit on. The health figures follow the same rule. Each test, and each
 * case of the ratio test, builds its own fixture with the clock at kNow, so nothing carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <map>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/state_sync/state_sync.h"
#include "services/stream/stream_state.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/invocation_records.h"
#include "support/mission_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::state_sync {
namespace {

using quor::testing::call_unary;
using quor::testing::put_install;
using quor::testing::put_invocation;
using quor::testing::put_node;
using quor::testing::StateFixture;

// Fixed clock reading given to every fixture; the snapshot's generated_at must echo it exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Wraps an empty request in an envelope for tenant, calls the handler and returns its snapshot.
// The checks are EXPECT, not ASSERT, so on an error reply the test goes on with the reply's
// default snapshot and fails again on its values.
v1::WorldSnapshot snapshot_of(StateFixture& f, const std::string& tenant) {
  auto reply = call_unary(f.ctx, handle_get_world_snapshot,
                          quor::testing::with_envelope(v1::GetWorldSnapshotRequest{}, tenant));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.header().status(), "completed");
  return reply.snapshot();
}

TEST(GetWorldSnapshot, AnEmptyTenantGetsAnEmptyHealthyPicture) {
  StateFixture f({}, kNow);
  // A healthy node of another tenant must not leak into acme's picture.
  put_node(f.state(), {.id = "other", .tenant = "globex", .state = kNodeHealthy, .trust = 3});
  const auto s = snapshot_of(f, "acme");
  EXPECT_TRUE(s.nodes().empty());
  EXPECT_TRUE(s.capabilities().empty());
  EXPECT_EQ(s.running_invocations(), 0);
  EXPECT_TRUE(s.has_health());
  EXPECT_EQ(s.health().total_nodes(), 0);
  // With no finished invocations the rate is reported as 1.0, so an idle tenant meets its SLO
  // instead of failing on a zero count.
  EXPECT_DOUBLE_EQ(s.health().invocation_success_rate(), 1.0);
  EXPECT_TRUE(s.health().slo_met());
  EXPECT_EQ(s.generated_at_unix_ms(), kNow);

  // With no envelope there is no tenant, and the handler refuses before building any snapshot.
  auto unauthenticated =
      call_unary(f.ctx, handle_get_world_snapshot, v1::GetWorldSnapshotRequest{});
  EXPECT_EQ(unauthenticated.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_FALSE(unauthenticated.has_snapshot());
}

TEST(GetWorldSnapshot, GathersTheTenantsWorld) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 4});
  // A drained node still counts in total_nodes but not in healthy_nodes, giving 2 total and 1
  // healthy.
  put_node(st, {.id = "n2", .tenant = "acme", .state = kNodeDrained, .trust = 3});
  put_node(st, {.id = "x", .tenant = "globex", .state = kNodeHealthy, .trust = 3});
  put_install(st, {.id = "i1",
                   .node = "n1",
                   .tenant = "acme",
                   .ability = "cam",
                   .version = "1.0",
                   .state = kInstallActivated,
                   .tags = {"gpu"}});
  put_install(st, {.id = "i2",
                   .node = "n2",
                   .tenant = "acme",
                   .ability = "cam",
                   .version = "1.0",
                   .state = 5,
                   .tags = {"other"}});
  put_install(
      st,
      {.id = "i3", .node = "n1", .tenant = "acme", .ability = "cam", .version = "2.0", .state = 5});
  put_install(st, {.id = "i4",
                   .node = "gone",
                   .tenant = "acme",
                   .ability = "mic",
                   .version = "1.0",
                   .state = 5});
  put_install(st, {.id = "i5",
                   .node = "x",
                   .tenant = "globex",
                   .ability = "cam",
                   .version = "1.0",
                   .state = 5});
  put_invocation(st, {.id = "r1",
                      .request_id = "req-r1",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "f",
                      .state = kInvocationRunning});
  // Runs on acme's node n1 but belongs to globex; running_invocations stays 1, so invocations are
  // picked by tenant, not by node.
  put_invocation(st, {.id = "r2",
                      .request_id = "req-r2",
                      .tenant = "globex",
                      .node = "n1",
                      .function = "f",
                      .state = kInvocationRunning});
  // Only the session in state "open" counts; the "opening" one does not, so open_streams is 1.
  st.stream->streams.insert_or_assign("s1", {"acme", "n1", "open"});
  st.stream->streams.insert_or_assign("s2", {"acme", "n1", "opening"});
  // Three acme missions and one of globex; an expected active count of 2 means one of the three
  // acme missions is not counted.
  st.mission->missions.insert_or_assign("m1", quor::testing::mission_record("m1", "acme", 2));
  st.mission->missions.insert_or_assign("m2", quor::testing::mission_record("m2", "acme", 3));
  st.mission->missions.insert_or_assign("m3", quor::testing::mission_record("m3", "acme", 5));
  st.mission->missions.insert_or_assign("m4", quor::testing::mission_record("m4", "globex", 2));

  const auto s = snapshot_of(f, "acme");
  EXPECT_EQ(s.nodes_size(), 2);
  EXPECT_EQ(s.health().total_nodes(), 2);
  EXPECT_EQ(s.health().healthy_nodes(), 1);
  EXPECT_EQ(s.running_invocations(), 1);
  EXPECT_EQ(s.open_streams(), 1);
  EXPECT_EQ(s.active_missions(), 2);
  EXPECT_DOUBLE_EQ(s.health().aux_value(), 0.0);

  std::map<std::string, v1::WorldCapabilityEntry> groups;
  // Capabilities group by ability and version: cam:1.0 from i1 and i2, cam:2.0 from i3, mic:1.0
  // from i4; globex's i5 is left out, hence 3 groups.
  for (const auto& c : s.capabilities()) groups[c.ability_name() + ":" + c.version()] = c;
  ASSERT_EQ(groups.size(), 3u);
  const auto& cam1 = groups["cam:1.0"];
  ASSERT_EQ(cam1.nodes_size(), 2);
  std::map<std::string, v1::CapabilityNodeState> placements;
  for (const auto& p : cam1.nodes()) placements[p.node_id()] = p;
  EXPECT_EQ(placements["n1"].install_state(), static_cast<std::int32_t>(kInstallActivated));
  // Placements carry the trust level of the node record, 4 for n1 and 3 for n2, not anything from
  // the install.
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
  // 199 of 200 completed gives 0.995 and meets the target; 198 of 200 gives 0.99 and misses, so
  // the target lies above 0.99 and at or below 0.995.
  for (const Case& c : {Case{199, 1, 0.995, true}, Case{198, 2, 0.99, false}}) {
    // A fresh fixture per case, so the first case's invocations do not add to the second's.
    StateFixture f({}, kNow);
    for (int i = 0; i < c.completed; ++i) {
      // Node n1 is never registered here; finished invocations still count toward the rate.
      put_invocation(f.state(), {.id = "c" + std::to_string(i),
                                 .request_id = "req-c" + std::to_string(i),
                                 .tenant = "acme",
                                 .node = "n1",
                                 .function = "f",
                                 .state = kInvocationCompleted});
    }
    for (int i = 0; i < c.failed; ++i) {
      put_invocation(f.state(), {.id = "f" + std::to_string(i),
                                 .request_id = "req-f" + std::to_string(i),
                                 .tenant = "acme",
                                 .node = "n1",
                                 .function = "f",
                                 .state = kInvocationFailed});
    }
    const auto health = snapshot_of(f, "acme").health();
    EXPECT_DOUBLE_EQ(health.invocation_success_rate(), c.ratio);
    EXPECT_EQ(health.slo_met(), c.met);
  }
}

}  // namespace
}  // namespace quor::runtime::state_sync
