/*
 * Tests the mission read handlers against a StateFixture whose clock the tests set: GetMission
 * errors and elapsed time, per-node telemetry, and ListMissions paging, cursors and filters.
 * Missions come from handle_create_mission or are put straight into the registry, and each handler
 * is called through call_unary.
 */
#include "services/mission/mission_queries.h"

#include <gtest/gtest.h>

#include "mission_fixture.h"
#include "services/mission/mission_controls.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::call_unary;
using quor::testing::create_request;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Fixed start time for the fixture clock, so created times and elapsed values are exact.
constexpr std::int64_t kStart = 1'700'000'000'000;

v1::GetMissionRequest get(const std::string& id, const std::string& tenant = "acme") {
  auto request = with_envelope(v1::GetMissionRequest{}, tenant);
  request.set_mission_id(id);
  return request;
}

// Each lookup failure still returns a reply with state 0, no steps and header status "completed".
// Only the error code tells the cases apart: a foreign tenant, an id with a trailing space (ids
// are not trimmed), and a request with no envelope.
TEST(GetMission, LookupFailuresLeaveTheReplyEmpty) {
  StateFixture f;
  call_unary(f.ctx, handle_create_mission, create_request("acme", "m", {{.id = "a"}}));
  struct Case {
    v1::GetMissionRequest request;
    std::string code;
  };
  v1::GetMissionRequest no_envelope;
  no_envelope.set_mission_id("m");
  const std::vector<Case> cases = {
      {get("m", "other"), "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {get("m "), "QUOR_MISSION_NOT_FOUND"},
      {no_envelope, "QUOR_UNAUTHENTICATED"},
  };
  for (const Case& c : cases) {
    auto reply = call_unary(f.ctx, handle_get_mission, c.request);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.state(), 0);
    EXPECT_EQ(reply.steps_size(), 0);
    EXPECT_EQ(reply.header().status(), "completed");
  }
}

// While the mission is open, elapsed is the clock minus creation time (5000). After the cancel at
// +10000 it stays frozen at 10000, even when read at +99000.
TEST(GetMission, ElapsedRunsUntilTheMissionEnds) {
  StateFixture f({}, kStart);
  call_unary(f.ctx, handle_create_mission, create_request("acme", "m", {{.id = "a"}}));
  f.clock->set(kStart + 5000);
  auto open = call_unary(f.ctx, handle_get_mission, get("m"));
  EXPECT_EQ(open.state(), kMissionPlanned);
  EXPECT_EQ(open.elapsed_ms(), 5000);
  EXPECT_EQ(open.completed_at_unix_ms(), 0);
  EXPECT_EQ(open.dispatched_at_unix_ms(), 0);
  ASSERT_EQ(open.steps_size(), 1);
  EXPECT_EQ(open.steps(0).step_name(), "name-a");

  f.clock->set(kStart + 10000);
  auto cancel = with_envelope(v1::CancelMissionRequest{}, "acme");
  cancel.set_mission_id("m");
  call_unary(f.ctx, handle_cancel_mission, cancel);
  f.clock->set(kStart + 99000);
  EXPECT_EQ(call_unary(f.ctx, handle_get_mission, get("m")).elapsed_ms(), 10000);
}

// Records are built by hand, with the third constructor field as the node. Nodes sort by bytes, so
// "node-10" comes before "node-2", and the step with an empty node is grouped as "unassigned".
// Total duration is 10 + 0 + 5 + 0 = 15, and 0.5 is two of the four steps.
TEST(GetMissionTelemetry, GroupsByNodeInByteOrder) {
  StateFixture f;
  Mission m;
  m.tenant_id = "acme";
  m.mission_id = "m";
  auto step = [](std::string node, std::int32_t state, std::int64_t duration) {
    MissionStepRecord r{"s", "", std::move(node)};
    r.state = state;
    r.duration_ms = duration;
    return r;
  };
  m.step_records = {step("node-2", kStepCompleted, 10), step("node-10", kStepSkipped, 0),
                    step("node-10", kStepFailed, 5), step("", kStepPending, 0)};
  f.state().mission->missions.insert_or_assign("m", std::move(m));
  auto request = with_envelope(v1::GetMissionTelemetryRequest{}, "acme");
  request.set_mission_id("m");
  auto reply = call_unary(f.ctx, handle_get_mission_telemetry, request);
  ASSERT_EQ(reply.nodes_size(), 3);
  EXPECT_EQ(reply.nodes(0).node_id(), "node-10");
  EXPECT_EQ(reply.nodes(0).step_count(), 2);
  EXPECT_EQ(reply.nodes(0).failed_steps(), 1);
  EXPECT_EQ(reply.nodes(1).node_id(), "node-2");
  EXPECT_EQ(reply.nodes(1).completed_steps(), 1);
  EXPECT_EQ(reply.nodes(2).node_id(), "unassigned");
  EXPECT_EQ(reply.total_duration_ms(), 15);
  EXPECT_DOUBLE_EQ(reply.completion_ratio(), 0.5);
}

// Mission "x" is created with the clock still at kStart + 5 under another tenant, and it must
// never appear in acme listings.
class ListMissionsTest : public ::testing::Test {
 protected:
  // m1 .. m5 created one millisecond apart (m5 newest), plus one of another tenant.
  void SetUp() override {
    for (int i = 1; i <= 5; ++i) {
      f.clock->set(kStart + i);
      call_unary(f.ctx, handle_create_mission,
                 create_request("acme", "m" + std::to_string(i), {{.id = "a"}}));
    }
    call_unary(f.ctx, handle_create_mission, create_request("other", "x", {{.id = "a"}}));
  }

  // The limit and cursor are sent as given, including negative limits and empty cursors.
  v1::ListMissionsResponse list(std::int32_t limit, const std::string& cursor = "") {
    auto request = with_envelope(v1::ListMissionsRequest{}, "acme");
    request.set_limit(limit);
    request.set_cursor(cursor);
    return call_unary(f.ctx, handle_list_missions, request);
  }

  static std::vector<std::string> ids(const v1::ListMissionsResponse& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply.missions()) out.push_back(m.mission_id());
    return out;
  }

  StateFixture f{{}, kStart};
};

// next_cursor is the id of the last mission returned, and the next page starts after it. A page
// that reaches the oldest mission returns an empty cursor, even when the limit exactly matches the
// count (5). A limit of -1 still lists all five.
TEST_F(ListMissionsTest, PagesNewestFirstWithCursors) {
  auto first = list(2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"m5", "m4"}));
  EXPECT_EQ(first.next_cursor(), "m4");
  auto second = list(2, first.next_cursor());
  EXPECT_EQ(ids(second), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_FALSE(second.cursor_not_found());
  auto third = list(2, second.next_cursor());
  EXPECT_EQ(ids(third), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(third.next_cursor().empty());
  EXPECT_EQ(ids(list(5)).size(), 5u);
  EXPECT_TRUE(list(5).next_cursor().empty());
  EXPECT_EQ(ids(list(-1)).size(), 5u);
}

// "x" exists but belongs to another tenant, so it is treated like an unknown id: cursor_not_found
// is set and listing restarts from m5.
TEST_F(ListMissionsTest, UnknownCursorRestartsFromTheNewest) {
  for (const std::string cursor : {"x", "nope"}) {
    auto reply = list(2, cursor);
    EXPECT_TRUE(reply.cursor_not_found());
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"m5", "m4"}));
  }
}

// m3b shares m3's creation millisecond, and created_after kStart + 3 includes both, so the bound
// is inclusive. Adding a Completed filter matches none of these planned missions, so cursor m4 is
// not found in the filtered set and no next cursor is given.
TEST_F(ListMissionsTest, FiltersAndTies) {
  f.clock->set(kStart + 3);
  call_unary(f.ctx, handle_create_mission, create_request("acme", "m3b", {{.id = "a"}}));
  auto request = with_envelope(v1::ListMissionsRequest{}, "acme");
  request.set_created_after_unix_ms(kStart + 3);
  EXPECT_EQ(ids(call_unary(f.ctx, handle_list_missions, request)),
            (std::vector<std::string>{"m5", "m4", "m3b", "m3"}));
  request.add_filter_states(kMissionCompleted);
  request.set_cursor("m4");
  auto none = call_unary(f.ctx, handle_list_missions, request);
  EXPECT_TRUE(none.missions().empty());
  EXPECT_TRUE(none.cursor_not_found());
  EXPECT_TRUE(none.next_cursor().empty());
}

}  // namespace
}  // namespace quor::runtime::mission
