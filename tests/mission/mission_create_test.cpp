/*
 * Checks mission creation: the order in which plan checks refuse a request, what a stored planned
 * mission holds, how its planned event is announced, timeline trimming and state names. Creation
 * goes through handle_create_mission with requests from create_request. A refusal leaves nothing
 * stored, while a success stores the mission and publishes one event to subscribers of the mission
 * events. The refusal cases run one after another against a single shared fixture.
 */
#include <gtest/gtest.h>

#include "mission_fixture.h"
#include "quor/v1/mission.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/mission/mission_events.h"
#include "support/node_records.h"
#include "support/watches.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::call_unary;
using quor::testing::create_request;
using quor::testing::StateFixture;
using quor::testing::StepSpec;
using quor::testing::stored_mission;

// One refusal case: the steps to submit, plus the error code and message expected.
struct Refusal {
  const char* name;
  std::vector<StepSpec> steps;
  std::string code;
  std::string message;
};

// The checks run in this order; each case also breaks a later rule where that shows the order.
TEST(CreateMission, RefusesBadPlansInOrder) {
  // The blank-function case also has an empty id, yet the function error wins and names the step
  // as "". The too-many case also holds an empty id. The cycle case also has policy 9, which would
  // be invalid. Policy 3 is Retry, which needs max_retries above 0.
  const std::vector<Refusal> cases = {
      {"no steps", {}, "QUOR_MISSION_EMPTY_STEPS", "mission must contain at least one step"},
      {"blank function before empty id",
       {{.id = "a"}, {.id = "", .function = " \t"}},
       "QUOR_MISSION_EMPTY_FUNCTION_NAME",
       "step \"\" has an empty function_name"},
      {"too many steps",
       {{.id = "a"}, {.id = "b"}, {.id = "c"}, {.id = ""}},
       "QUOR_MISSION_TOO_MANY_STEPS",
       "mission has 4 steps, exceeding the maximum of 3"},
      {"empty step id",
       {{.id = "a"}, {.id = ""}},
       "QUOR_MISSION_EMPTY_STEP_ID",
       "step_id must not be empty"},
      {"duplicate id",
       {{.id = "a"}, {.id = "a"}},
       "QUOR_MISSION_DUPLICATE_STEP",
       "duplicate step_id \"a\""},
      {"self dependency before a missing one",
       {{.id = "a", .deps = {"a", "zz"}}},
       "QUOR_MISSION_SELF_DEPENDENCY",
       "step \"a\" depends on itself"},
      {"missing dependency",
       {{.id = "a", .deps = {"zz"}}},
       "QUOR_MISSION_MISSING_DEPENDENCY",
       "step \"a\" depends on \"zz\" which does not exist"},
      {"duplicate dependency",
       {{.id = "a"}, {.id = "b", .deps = {"a", "a"}}},
       "QUOR_MISSION_DUPLICATE_DEPENDENCY",
       "step \"b\" has duplicate dependency \"a\""},
      {"cycle before a bad policy",
       {{.id = "a", .deps = {"b"}}, {.id = "b", .deps = {"a"}, .on_failure = 9}},
       "QUOR_MISSION_CYCLE_DETECTED",
       "mission step dependency graph contains a cycle"},
      {"retry without retries",
       {{.id = "a", .on_failure = 3, .max_retries = 0}},
       "QUOR_MISSION_RETRY_WITHOUT_MAX_RETRIES",
       "step \"a\" has on_failure STEP_FAILURE_POLICY_RETRY but max_retries is 0; must be > 0"},
      {"unknown policy",
       {{.id = "a", .on_failure = -1}},
       "QUOR_MISSION_INVALID_FAILURE_POLICY",
       "step \"a\" has unknown on_failure policy value -1; valid values: 0 (Unspecified, defaults "
       "to Continue), 1 (AbortMission), 2 (Skip), 3 (Retry), 4 (Continue)"},
      {"unknown node",
       {{.id = "a", .node = "ghost"}},
       "QUOR_NODE_NOT_FOUND",
       "step \"a\" references target_node_id \"ghost\" which does not exist"},
      {"another tenant's node",
       {{.id = "a", .node = "theirs"}},
       "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
      {"id in use by another tenant",
       {{.id = "a"}},
       "QUOR_MISSION_ALREADY_EXISTS",
       "mission \"taken\" already exists"},
  };
  // A cap of 3 lets four steps trip the too-many check.
  RuntimeConfig config;
  config.max_mission_steps = 3;
  StateFixture f(config);
  // A node and a mission owned by another tenant set up the two cross-tenant cases.
  quor::testing::put_node(f.state(), {.id = "theirs", .tenant = "other"});
  // Mission "taken" belongs to tenant other, so the later acme request for the same id is refused
  // as already existing rather than as forbidden.
  call_unary(f.ctx, handle_create_mission, create_request("other", "taken", {{.id = "x"}}));
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the already-exists case reuses "taken"; every other case submits "m", which no case
    // ever stores.
    const std::string id = std::string(c.name) == "id in use by another tenant" ? "taken" : "m";
    auto reply = call_unary(f.ctx, handle_create_mission, create_request("acme", id, c.steps));
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    // Every refusal is non-retryable, carries state 0 and no mission id, and still has header
    // status completed.
    EXPECT_FALSE(reply.error().retryable());
    EXPECT_EQ(reply.state(), 0);
    EXPECT_TRUE(reply.mission_id().empty());
    EXPECT_EQ(reply.header().status(), "completed");
  }
  // None of the refused requests stored anything, and the other tenant's mission is left as it
  // was.
  EXPECT_FALSE(f.state().mission->missions.contains("m"));
  EXPECT_EQ(stored_mission(f.state(), "taken").tenant_id, "other");
}

// A blank tenant is refused as unauthenticated before the empty step list is examined.
TEST(CreateMission, TenantErrorComesFirst) {
  StateFixture f;
  auto reply = call_unary(f.ctx, handle_create_mission, create_request("  ", "m", {}));
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
}

// Steps stay in request order, b before a, even though b depends on a, and a drained node is still
// accepted as a target. An empty mission id gets a generated one: "mission-" plus 32 more
// characters, 40 in all. Without constraints, max_parallel is 64 and the deadline is 0.
TEST(CreateMission, StoresAPlannedMissionAndAnnouncesIt) {
  StateFixture f;
  quor::testing::put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeDrained});
  // Subscribing before the call lets the watcher receive the planned event.
  auto watcher = f.state().mission->events->subscribe();
  auto request =
      create_request("acme", "", {{.id = "b", .deps = {"a"}, .node = "n1"}, {.id = "a"}});
  (*request.mutable_metadata())["k"] = "v";
  auto reply = call_unary(f.ctx, handle_create_mission, request);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.state(), kMissionPlanned);
  EXPECT_EQ(reply.mission_id().rfind("mission-", 0), 0u);
  EXPECT_EQ(reply.mission_id().size(), 40u);

  const Mission m = stored_mission(f.state(), reply.mission_id());
  EXPECT_EQ(m.tenant_id, "acme");
  EXPECT_EQ(m.state, kMissionPlanned);
  EXPECT_EQ(m.max_parallel, 64);
  EXPECT_EQ(m.deadline_unix_ms, 0);
  EXPECT_EQ(m.metadata.at("k"), "v");
  ASSERT_EQ(m.step_records.size(), 2u);
  EXPECT_EQ(m.step_records[0].node_id, "n1");
  EXPECT_EQ(m.step_records[0].state, kStepPending);
  ASSERT_EQ(m.timeline.size(), 1u);
  EXPECT_EQ(m.timeline[0].message, "mission planned");

  auto events = quor::testing::take_pending<v1::WatchMissionResponse>(watcher);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), kEventPlanned);
  EXPECT_EQ(events[0].mission_state(), kMissionPlanned);
  EXPECT_EQ(events[0].event_id().rfind("mission_evt-", 0), 0u);
}

// The mission id is kept as sent, blanks included, and an explicit max_parallel of 0 is stored
// rather than replaced by the default. No watcher is subscribed here, and the planned event is
// counted as dropped.
TEST(CreateMission, KeepsRequestedParallelismEvenZero) {
  StateFixture f;
  auto request = create_request("acme", " spaced id ", {{.id = "a"}});
  request.mutable_constraints()->set_max_parallel(0);
  request.mutable_constraints()->set_deadline_unix_ms(42);
  auto reply = call_unary(f.ctx, handle_create_mission, request);
  EXPECT_EQ(reply.mission_id(), " spaced id ");
  const Mission m = stored_mission(f.state(), " spaced id ");
  EXPECT_EQ(m.max_parallel, 0);
  EXPECT_EQ(m.deadline_unix_ms, 42);
  EXPECT_EQ(f.state().mission->events_dropped.load(), 1u);
}

// With a cap of 64, trimming waits until the timeline exceeds 64 + 64/4 = 80 entries. The 81st
// append then cuts back to the newest 64, entries 18 through 81, so each trim removes a batch
// rather than one entry per append.
TEST(MissionTimeline, TrimsToTheNewestCapOnceAQuarterOver) {
  Mission m;
  m.max_timeline_entries = 64;
  for (int i = 1; i <= 80; ++i) append_timeline_entry(m, {"", "", std::to_string(i), i, 1});
  EXPECT_EQ(m.timeline.size(), 80u);
  append_timeline_entry(m, {"", "", "81", 81, 1});
  ASSERT_EQ(m.timeline.size(), 64u);
  EXPECT_EQ(m.timeline.front().message, "18");
  EXPECT_EQ(m.timeline.back().message, "81");
}

// Step code 2 has no name and falls back to Unknown, as does a code beyond the named ones such as
// 9.
TEST(MissionStateNames, UnnamedStepCodesAreUnknown) {
  EXPECT_EQ(step_state_name(2), "Unknown");
  EXPECT_EQ(step_state_name(9), "Unknown");
  EXPECT_EQ(mission_state_name(kMissionRolledBack), "RolledBack");
}

}  // namespace
}  // namespace quor::runtime::mission
