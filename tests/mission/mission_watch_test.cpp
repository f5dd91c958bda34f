/*
 * Tests the WatchMission stream: refusals when opening, the stream ending on a cancel, and
 * recovery after a watcher loses its place in the event channel. The watch helper passes the
 * handler, a publish callback and an expected item count to run_watch, and the sink collects what
 * the stream sends for mission "m".
 */
#include "services/mission/mission_watch.h"

#include <gtest/gtest.h>

#include "mission_fixture.h"
#include "services/mission/mission_controls.h"
#include "services/mission/mission_events.h"
#include "support/watches.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::call_unary;
using quor::testing::CollectingSink;
using quor::testing::create_request;
using quor::testing::run_watch;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

using Sink = CollectingSink<v1::WatchMissionResponse>;

class MissionWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    call_unary(f.ctx, handle_create_mission, create_request("acme", "m", {{.id = "a"}}));
  }

  // publish and expected are handed to run_watch unchanged, and the tenant and id choose which
  // mission the request names.
  Status watch(Sink& sink, const std::function<void()>& publish, std::size_t expected,
               const std::string& tenant = "acme", const std::string& id = "m") {
    auto request = with_envelope(v1::WatchMissionRequest{}, tenant);
    request.set_mission_id(id);
    return run_watch(
        *f.state().mission->events, sink,
        [&](OperationContext& call, Sink& s) {
          return handle_watch_mission(f.ctx, request, call, s);
        },
        publish, expected);
  }

  // Overruns every watcher's place in the channel with another mission's events.
  void flood() {
    // Publishes ten more events than the channel holds, all for "other", so a watcher of "m" falls
    // behind without receiving any event of its own.
    for (std::size_t i = 0; i < kMissionEventCapacity + 10; ++i) {
      publish_mission_event(f.ctx, {.mission_id = "other", .message = "noise", .event_type = 14});
    }
  }

  // Changes the stored mission in place, so the watch handler sees the new state on its next read.
  void set_state(std::int32_t state) {
    f.state().mission->missions.with_entry("m", [&](Mission* m) { m->state = state; });
  }

  StateFixture f;
};

// Each refusal returns its status code and message and sends nothing. A mission already in the
// RolledBack state opens with OK and ends at once, also with nothing sent.
TEST_F(MissionWatch, OpeningRefusals) {
  struct Case {
    std::string tenant;
    std::string id;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"acme", "nope", StatusCode::NOT_FOUND, "mission not found"},
      {"other", "m", StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"", "m", StatusCode::UNAUTHENTICATED, "tenant_id is required in envelope"},
  };
  for (const Case& c : cases) {
    Sink sink;
    const Status status = watch(
        sink, [] {}, 1, c.tenant, c.id);
    EXPECT_EQ(status.code, c.code) << c.message;
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(sink.items.empty());
  }
  set_state(kMissionRolledBack);
  Sink sink;
  EXPECT_TRUE(watch(
                  sink, [] {}, 1)
                  .ok());
  EXPECT_TRUE(sink.items.empty());
}

// The event for "other" is filtered out, and the skipped event is delivered. The cancel's event
// ends the stream after two items, although up to five were expected.
TEST_F(MissionWatch, CancelEventEndsTheStream) {
  Sink sink;
  const Status status = watch(
      sink,
      [&] {
        publish_mission_event(f.ctx, {.mission_id = "other", .message = "x", .event_type = 13});
        publish_mission_event(f.ctx, {.mission_id = "m",
                                      .step_id = "a",
                                      .message = "step skipped",
                                      .event_type = kEventStepSkipped,
                                      .mission_state = kMissionPartial,
                                      .step_state = kStepSkipped});
        auto cancel = with_envelope(v1::CancelMissionRequest{}, "acme");
        cancel.set_mission_id("m");
        call_unary(f.ctx, handle_cancel_mission, cancel);
      },
      5);
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(sink.items.size(), 2u);
  EXPECT_EQ(sink.items[0].kind(), kEventStepSkipped);
  EXPECT_EQ(sink.items[1].kind(), kEventCancelled);
  EXPECT_EQ(sink.items[1].message(), "mission cancelled");
  EXPECT_EQ(sink.items[1].mission_state(), kMissionCancelled);
}

// After lag, the handler rereads the mission. If it is still running, the next live event is
// delivered. If it is terminal, a finished event is made from the stored state. If it is gone, a
// finished event with state 0 is sent. The swept case erases "m", so it has to stay last in the
// table.
TEST_F(MissionWatch, LagRecoveryRereadsTheMission) {
  struct Case {
    const char* name;
    std::function<void()> after_flood;
    std::string message;
    std::int32_t kind;
    std::int32_t mission_state;
  };
  const std::vector<Case> cases = {
      {"still running: the next event arrives",
       [this] {
         publish_mission_event(f.ctx, {.mission_id = "m",
                                       .step_id = "a",
                                       .message = "step execution started",
                                       .event_type = kEventStepStarted,
                                       .mission_state = kMissionRunning,
                                       .step_state = kStepRunning});
       },
       "step execution started", kEventStepStarted, kMissionRunning},
      {"terminal", [this] { set_state(kMissionCompleted); }, "synthesized after lag recovery",
       kEventFinished, kMissionCompleted},
      {"swept", [this] { f.state().mission->missions.erase("m"); },
       "mission no longer exists (swept after retention window)", kEventFinished, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(kMissionRunning);
    Sink sink;
    watch(
        sink,
        [&] {
          flood();
          c.after_flood();
        },
        1);
    ASSERT_EQ(sink.items.size(), 1u);
    EXPECT_EQ(sink.items[0].mission_id(), "m");
    EXPECT_EQ(sink.items[0].message(), c.message);
    EXPECT_EQ(sink.items[0].kind(), c.kind);
    EXPECT_EQ(sink.items[0].mission_state(), c.mission_state);
  }
}

}  // namespace
}  // namespace quor::runtime::mission
