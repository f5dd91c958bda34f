/*
 * Checks the mission control handlers (cancel, abort, rollback, skip step, retry step) against
 * missions stored directly in the registry. Each test builds a StateFixture and stores a mission
 * with put_mission or creates one through handle_create_mission. It then sends a request built by
 * control, carrying a tenant envelope, through call_unary and compares both the reply and the
 * stored mission. Refused requests leave the stored mission unchanged, while what the reply's
 * state field holds depends on the handler and the kind of refusal.
 */
#include "services/mission/mission_controls.h"

#include <gtest/gtest.h>

#include "mission_fixture.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_events.h"
#include "support/watches.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::call_unary;
using quor::testing::create_request;
using quor::testing::StateFixture;
using quor::testing::stored_mission;
using quor::testing::with_envelope;

// A mission of one step per given state, put into the registry in `mission_state`.
void put_mission(RuntimeState& st, const std::string& id, std::int32_t mission_state,
                 const std::vector<std::int32_t>& step_states) {
  Mission m;
  m.tenant_id = "acme";
  m.mission_id = id;
  m.state = mission_state;
  // Set well above the number of entries these tests add, so timeline trimming never takes part.
  m.max_timeline_entries = 2048;
  for (std::size_t i = 0; i < step_states.size(); ++i) {
    // Step ids are s0, s1, ... by index, which is how the requests below name them.
    MissionStepRecord r{"s" + std::to_string(i), "", ""};
    r.state = step_states[i];
    m.step_records.push_back(r);
  }
  // insert_or_assign overwrites any mission already stored under the id.
  st.mission->missions.insert_or_assign(id, std::move(m));
}

// Builds any control request for one mission with a tenant envelope. The tenant defaults to acme,
// the tenant put_mission uses, so passing another tenant exercises the cross-tenant refusal.
template <typename Request>
Request control(const std::string& id, const std::string& tenant = "acme") {
  Request request = with_envelope(Request{}, tenant);
  request.set_mission_id(id);
  return request;
}

// Reads the step states back from the registry in step order, so a test can compare every step at
// once.
std::vector<std::int32_t> step_states(RuntimeState& st, const std::string& id) {
  std::vector<std::int32_t> out;
  for (const auto& r : stored_mission(st, id).step_records) out.push_back(r.state);
  return out;
}

// All three steps of a freshly created mission are pending, so all three count as cancelled.
// Cancelling sets the shared abort flag and stamps finished_at from the fixture clock. A second
// cancel fails on the terminal state and reports Cancelled with no steps counted.
TEST(CancelMission, CancelsEveryStepNotCompleted) {
  StateFixture f;
  call_unary(f.ctx, handle_create_mission,
             create_request("acme", "m", {{.id = "a"}, {.id = "b"}, {.id = "c"}}));
  auto reply = call_unary(f.ctx, handle_cancel_mission, control<v1::CancelMissionRequest>("m"));
  EXPECT_EQ(reply.state(), kMissionCancelled);
  EXPECT_EQ(reply.cancelled_steps(), 3);
  EXPECT_EQ(reply.completed_steps(), 0);
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_TRUE(m.abort_flag->load());
  EXPECT_EQ(m.finished_at_unix_ms, f.clock->now_unix_ms());
  EXPECT_EQ(m.timeline.back().message,
            "mission cancelled (3 steps cancelled, 0 already completed)");
  EXPECT_EQ(m.timeline.back().kind, kEventCancelled);

  auto again = call_unary(f.ctx, handle_cancel_mission, control<v1::CancelMissionRequest>("m"));
  EXPECT_EQ(again.error().code(), "QUOR_MISSION_INVALID_STATE");
  EXPECT_EQ(again.error().message(), "cannot cancel mission in state Cancelled");
  EXPECT_EQ(again.state(), kMissionCancelled);
  EXPECT_EQ(again.cancelled_steps(), 0);
}

// Abort keeps completed steps and turns every other one, the failed and the skipped included, into
// Cancelled: three steps give 2 aborted and 1 completed. A completed mission cannot be aborted,
// and the refusal reports its state.
TEST(AbortMission, PartialMissionKeepsItsCompletedSteps) {
  StateFixture f;
  put_mission(f.state(), "m", kMissionPartial, {kStepCompleted, kStepFailed, kStepSkipped});
  auto reply = call_unary(f.ctx, handle_abort_mission, control<v1::AbortMissionRequest>("m"));
  EXPECT_EQ(reply.state(), kMissionAborted);
  EXPECT_EQ(reply.cancelled_steps(), 2);
  EXPECT_EQ(step_states(f.state(), "m"),
            (std::vector<std::int32_t>{kStepCompleted, kStepCancelled, kStepCancelled}));
  EXPECT_EQ(stored_mission(f.state(), "m").timeline.back().message,
            "mission aborted (2 steps aborted, 1 already completed)");

  put_mission(f.state(), "done", kMissionCompleted, {kStepCompleted});
  auto refused = call_unary(f.ctx, handle_abort_mission, control<v1::AbortMissionRequest>("done"));
  EXPECT_EQ(refused.error().message(), "cannot abort mission in state Completed");
  EXPECT_EQ(refused.state(), kMissionCompleted);
}

// Rollback cancels completed steps as well but leaves a skipped step as it was. Of four steps, the
// two completed ones and the failed one become Cancelled (3), and both completed ones count as
// needing compensation even though the request names only s0.
TEST(RollbackMission, CancelsCompletedStepsTooAndCountsThem) {
  StateFixture f;
  put_mission(f.state(), "m", kMissionPartial,
              {kStepCompleted, kStepCompleted, kStepFailed, kStepSkipped});
  auto request = control<v1::RollbackMissionRequest>("m");
  request.add_step_ids("s0");
  auto reply = call_unary(f.ctx, handle_rollback_mission, request);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.state(), kMissionRolledBack);
  EXPECT_EQ(reply.completed_steps(), 2);
  EXPECT_EQ(reply.compensation_required_steps(), 2);
  EXPECT_EQ(step_states(f.state(), "m"), (std::vector<std::int32_t>{kStepCancelled, kStepCancelled,
                                                                    kStepCancelled, kStepSkipped}));
  EXPECT_EQ(stored_mission(f.state(), "m").timeline.back().message,
            "mission force-terminated: 3 steps cancelled (2 were completed with side effects "
            "\u2014 no built-in compensation; external rollback required)");

  // A mission never dispatched (Planned) and one already rolled back are refused with different
  // messages.
  put_mission(f.state(), "planned", kMissionPlanned, {kStepPending});
  auto refused =
      call_unary(f.ctx, handle_rollback_mission, control<v1::RollbackMissionRequest>("planned"));
  EXPECT_EQ(refused.error().message(), "cannot rollback a mission that was never dispatched");
  EXPECT_EQ(refused.state(), kMissionPlanned);
  auto terminal =
      call_unary(f.ctx, handle_rollback_mission, control<v1::RollbackMissionRequest>("m"));
  EXPECT_EQ(terminal.error().message(), "cannot rollback mission in terminal state RolledBack");
}

// Skip is accepted only for a failed or pending step while no dispatch runs and the mission is not
// terminal. On refusal the step is unchanged and no event is published. The reply state is 0 for
// mission-level refusals and the step's current state for step-level ones. Step ids are compared
// as given, so a leading blank finds nothing.
TEST(SkipStep, AcceptsOnlyPendingOrFailedStepsOfAnIdleMission) {
  struct Case {
    const char* name;
    std::int32_t mission_state;
    std::int32_t step_state;
    std::string step_id;
    std::string message;  // empty: accepted
    std::int32_t reply_state;
  };
  const std::vector<Case> cases = {
      {"failed step of a partial mission", kMissionPartial, kStepFailed, "s0", "", kStepSkipped},
      {"pending step of a planned mission", kMissionPlanned, kStepPending, "s0", "", kStepSkipped},
      {"running mission", kMissionRunning, kStepPending, "s0",
       "cannot skip step while mission dispatch is active", 0},
      {"terminal mission", kMissionCancelled, kStepPending, "s0",
       "cannot skip step on terminal mission in state Cancelled", 0},
      {"id with blanks", kMissionPartial, kStepFailed, " s0", "step not found", 0},
      {"running step", kMissionPartial, kStepRunning, "s0", "cannot skip step in state Running",
       kStepRunning},
      {"unnamed step code", kMissionPartial, 2, "s0", "cannot skip step in state Unknown", 2},
  };
  // Each case gets its own fixture and watcher, so state and events from one case cannot carry
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    put_mission(f.state(), "m", c.mission_state, {c.step_state});
    // Subscribing before the call lets the watcher receive the skip event, if one is published.
    auto watcher = f.state().mission->events->subscribe();
    auto request = control<v1::SkipStepRequest>("m");
    request.set_step_id(c.step_id);
    auto reply = call_unary(f.ctx, handle_skip_step, request);
    EXPECT_EQ(reply.state(), c.reply_state);
    // An empty result is how the refusal branch checks that nothing was published.
    auto events = quor::testing::take_pending<v1::WatchMissionResponse>(watcher);
    const Mission m = stored_mission(f.state(), "m");
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error().message(), c.message);
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(m.step_records[0].state, c.step_state);
      continue;
    }
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    // Skipping a step leaves the mission's state as it was; the event carries that unchanged state
    // with the step now Skipped.
    EXPECT_EQ(m.state, c.mission_state);
    EXPECT_EQ(m.timeline.back().message, "step skipped");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind(), kEventStepSkipped);
    EXPECT_EQ(events[0].mission_state(), c.mission_state);
    EXPECT_EQ(events[0].step_state(), kStepSkipped);
  }
}

// Every refusal reports state 0 and leaves the failed step untouched, with attempts still 0. Both
// Dispatching and Running count as active dispatch.
TEST(RetryStep, RefusesOnABusyOrEndedMissionAndAnUnknownStep) {
  struct Case {
    const char* name;
    std::int32_t mission_state;
    std::string step_id;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dispatching mission", kMissionDispatching, "s0", "QUOR_MISSION_INVALID_STATE",
       "cannot retry step while mission dispatch is active"},
      {"running mission", kMissionRunning, "s0", "QUOR_MISSION_INVALID_STATE",
       "cannot retry step while mission dispatch is active"},
      {"aborted mission", kMissionAborted, "s0", "QUOR_MISSION_INVALID_STATE",
       "cannot retry step on terminal mission in state Aborted"},
      {"unknown step", kMissionPartial, "s9", "QUOR_STEP_NOT_FOUND", "step not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    put_mission(f.state(), "m", c.mission_state, {kStepFailed});
    auto request = control<v1::RetryStepRequest>("m");
    request.set_step_id(c.step_id);
    auto reply = call_unary(f.ctx, handle_retry_step, request);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(reply.state(), 0);
    const Mission m = stored_mission(f.state(), "m");
    EXPECT_EQ(m.state, c.mission_state);
    EXPECT_EQ(m.step_records[0].state, kStepFailed);
    EXPECT_EQ(m.step_records[0].attempts, 0);
  }
}

// A mission owned by another tenant yields a forbidden error with no context entries rather than
// not-found. A truly missing id yields not-found. Neither call changes the stored mission.
TEST(MissionControls, AnotherTenantsMissionIsForbiddenNotMissing) {
  StateFixture f;
  put_mission(f.state(), "m", kMissionPlanned, {kStepPending});
  auto theirs =
      call_unary(f.ctx, handle_cancel_mission, control<v1::CancelMissionRequest>("m", "other"));
  EXPECT_EQ(theirs.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(theirs.error().context_size(), 0);
  EXPECT_EQ(theirs.state(), 0);
  auto missing =
      call_unary(f.ctx, handle_cancel_mission, control<v1::CancelMissionRequest>("nope"));
  EXPECT_EQ(missing.error().code(), "QUOR_MISSION_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "mission not found");
  EXPECT_EQ(stored_mission(f.state(), "m").state, kMissionPlanned);
}

}  // namespace
}  // namespace quor::runtime::mission
