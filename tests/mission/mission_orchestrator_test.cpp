/*
 * Tests mission orchestration by replacing the invocation with a ScriptedInvoke, so every step's
 * outcome is set by the test. The Orchestration fixture creates a mission under tenant "acme",
 * dispatches it, and then runs the background work, so each test checks the final stored mission,
 * its timeline and the order of scripted calls. Cases cover dependency order, each failure policy,
 * automatic retries with backoff, past deadlines, a parallelism of one, cancelling mid-run and
 * retrying a step. Two plain tests check retry_delay_ms and effective_parallelism directly.
 */
#include "services/mission/mission_orchestrator.h"

#include <gtest/gtest.h>

#include "mission_fixture.h"
#include "services/mission/mission_controls.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_events.h"
#include "support/watches.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::call_unary;
using quor::testing::create_request;
using quor::testing::ScriptedInvoke;
using quor::testing::ScriptedRun;
using quor::testing::StateFixture;
using quor::testing::StepSpec;
using quor::testing::stored_mission;
using quor::testing::timeline_kinds;
using quor::testing::with_envelope;

// ScriptedInvoke never removes the last run in a queue, so a queue holding only this value makes
// every call to that function fail with message "boom" on node-b.
const ScriptedRun kFails{6, "QUOR_EXECUTION_FAILED", "boom", "node-b"};

// A fixture whose steps run through the scripted invocation; dispatching (or retrying) runs the
// whole mission before it returns, on the test's thread.
class Orchestration : public ::testing::Test {
 protected:
  // The scripted invoke is bound before any mission is created, so no test step reaches the real
  // invocation path.
  explicit Orchestration(RuntimeConfig config = fast_retries()) : f(config) {
    f.state().mission->invoke = script.bind();
  }

  // Base and max delay are equal, so automatic retry waits stay near 100 ms and the retry tests
  // finish quickly.
  static RuntimeConfig fast_retries() {
    RuntimeConfig config;
    config.step_retry_base_delay_ms = 100;
    config.step_retry_max_delay_ms = 100;
    return config;
  }

  // A max_parallel of 0 leaves the constraint unset, so the configured default applies (64 in
  // ChainRunsInOrderAndCompletes). A failed create is reported, but the test still goes on to
  // dispatch.
  v1::DispatchMissionResponse run(const std::string& id, const std::vector<StepSpec>& steps,
                                  std::int32_t max_parallel = 0) {
    auto create = create_request("acme", id, steps);
    if (max_parallel != 0) create.mutable_constraints()->set_max_parallel(max_parallel);
    auto created = call_unary(f.ctx, handle_create_mission, create);
    EXPECT_FALSE(created.has_error()) << created.error().message();
    return dispatch(id);
  }

  // The reply is taken before run_background, so it shows the state at dispatch time
  // (kMissionDispatching), while the stored mission shows where the run ended.
  v1::DispatchMissionResponse dispatch(const std::string& id) {
    auto request = with_envelope(v1::DispatchMissionRequest{}, "acme");
    request.set_mission_id(id);
    auto reply = call_unary(f.ctx, handle_dispatch_mission, request);
    f.run_background();
    return reply;
  }

  // As with dispatch, the reply reflects the moment of the retry, and the re-dispatched run has
  // finished by the time this returns.
  v1::RetryStepResponse retry(const std::string& id, const std::string& step) {
    auto request = with_envelope(v1::RetryStepRequest{}, "acme");
    request.set_mission_id(id);
    request.set_step_id(step);
    auto reply = call_unary(f.ctx, handle_retry_step, request);
    f.run_background();
    return reply;
  }

  // at() throws if the mission is missing, because stored_mission then returns an empty Mission,
  // or if the index is outside the plan.
  std::int32_t step_state(const std::string& id, std::size_t i) {
    return stored_mission(f.state(), id).step_records.at(i).state;
  }

  StateFixture f;
  ScriptedInvoke script;
};

// Steps are listed in reverse dependency order, so the calls fa, fb, fc show that the orchestrator
// follows depends_on rather than plan order. At dispatch only "a" has no dependencies, which gives
// ready_steps 1.
TEST_F(Orchestration, ChainRunsInOrderAndCompletes) {
  auto reply = run("m", {{.id = "c", .deps = {"b"}, .function = "fc"},
                         {.id = "b", .deps = {"a"}, .function = "fb"},
                         {.id = "a", .function = "fa"}});
  EXPECT_EQ(reply.state(), kMissionDispatching);
  EXPECT_EQ(reply.ready_steps(), 1);
  EXPECT_EQ(reply.max_parallel(), 64);
  EXPECT_EQ(script.calls(), (std::vector<std::string>{"fa", "fb", "fc"}));
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.state, kMissionCompleted);
  // After three opening entries there is one 14,10 pair per step, then one closing entry. Index 4
  // is the first step's second entry, and it carries the node from the scripted reply.
  EXPECT_EQ(timeline_kinds(m), (std::vector<std::int32_t>{1, 2, 7, 14, 10, 14, 10, 14, 10, 6}));
  EXPECT_EQ(m.timeline.back().message, "mission completed");
  EXPECT_EQ(m.step_records[0].node_id, "node-a");
  EXPECT_EQ(m.timeline[4].node_id, "node-a");
  // One admission record for each invoked step.
  EXPECT_EQ(m.admission_records.size(), 3u);
  EXPECT_GT(m.finished_at_unix_ms, 0);
}

// A diamond whose left branch fails. Continue and unspecified both end Partial and still run
// "bottom". Skip marks the step Skipped and lets the mission complete. Abort ends the mission
// Aborted and cancels "bottom".
TEST_F(Orchestration, FailurePoliciesDecideTheEnd) {
  struct Case {
    const char* name;
    std::int32_t on_failure;
    std::int32_t end_state;
    std::int32_t failed_step_state;
    bool dependent_ran;
  };
  const std::vector<Case> cases = {
      {"continue", kOnFailureContinue, kMissionPartial, kStepFailed, true},
      {"unspecified", kOnFailureUnspecified, kMissionPartial, kStepFailed, true},
      {"skip", kOnFailureSkip, kMissionCompleted, kStepSkipped, true},
      {"abort", kOnFailureAbortMission, kMissionAborted, kStepFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own mission id so earlier missions stay in the registry for the checks
    // after the loop. The failing run for "bad" is set again on every pass.
    script.runs["bad"] = {kFails};
    const std::string id = std::string("diamond-") + c.name;
    // top -> (left, right) -> bottom, with left failing.
    run(id, {{.id = "top"},
             {.id = "left", .deps = {"top"}, .function = "bad", .on_failure = c.on_failure},
             {.id = "right", .deps = {"top"}},
             {.id = "bottom", .deps = {"left", "right"}}});
    const Mission m = stored_mission(f.state(), id);
    EXPECT_EQ(m.state, c.end_state);
    // step_records follow plan order: index 1 is "left" and index 3 is "bottom".
    EXPECT_EQ(m.step_records[1].state, c.failed_step_state);
    EXPECT_EQ(m.step_records[3].state, c.dependent_ran ? kStepCompleted : kStepCancelled);
  }
  const Mission skipped = stored_mission(f.state(), "diamond-skip");
  const auto skip_entry = std::find_if(skipped.timeline.begin(), skipped.timeline.end(),
                                       [](const auto& e) { return e.kind == kEventStepSkipped; });
  ASSERT_NE(skip_entry, skipped.timeline.end());
  // The skip entry appends the step's error message after the policy text.
  EXPECT_EQ(skip_entry->message, "step skipped (on_failure policy): boom");
  const Mission partial = stored_mission(f.state(), "diamond-continue");
  EXPECT_EQ(partial.step_records[1].error, "boom");
  EXPECT_EQ(partial.timeline.back().message, "mission partially completed");
}

// max_retries 2 gives three calls to "bad": the first run and two automatic retries. attempts ends
// at 2, after which the step proceeds as continue, so "after" (default function "fn") still runs
// and the mission ends Partial.
TEST_F(Orchestration, AutomaticRetriesWaitAndThenContinue) {
  script.runs["bad"] = {kFails};
  // The subscription is taken before the run so that events published during it are waiting for
  // take_pending below.
  auto watcher = f.state().mission->events->subscribe();
  run("m", {{.id = "r", .function = "bad", .on_failure = kOnFailureRetry, .max_retries = 2},
            {.id = "after", .deps = {"r"}}});
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.state, kMissionPartial);
  EXPECT_EQ(m.step_records[0].attempts, 2);
  EXPECT_EQ(m.step_records[1].state, kStepCompleted);
  EXPECT_EQ(script.calls(), (std::vector<std::string>{"bad", "bad", "bad", "fn"}));
  std::vector<std::string> retry_texts;
  for (const auto& e : m.timeline) {
    if (e.kind == kEventStepAutoRetry || e.kind == kEventStepRetriesExhausted) {
      retry_texts.push_back(e.message);
    }
  }
  // The expected backoff is computed with the same step id and the fixture's delays (100, 100) for
  // attempt indexes 0 and 1, so the check does not depend on the jitter value.
  const std::string d1 = std::to_string(retry_delay_ms("r", 0, 100, 100));
  const std::string d2 = std::to_string(retry_delay_ms("r", 1, 100, 100));
  EXPECT_EQ(retry_texts,
            (std::vector<std::string>{"auto-retry attempt 1/2 (backoff " + d1 + "ms): boom",
                                      "auto-retry attempt 2/2 (backoff " + d2 + "ms): boom",
                                      "retries exhausted (2/2), proceeding as continue"}));
  // Published events carry shorter texts than the timeline, with no backoff or error suffix, and
  // the exhaustion entry is not among the kEventStepAutoRetry events.
  std::vector<std::string> retry_events;
  for (const auto& e : quor::testing::take_pending<v1::WatchMissionResponse>(watcher)) {
    if (e.kind() == kEventStepAutoRetry) retry_events.push_back(e.message());
  }
  EXPECT_EQ(retry_events,
            (std::vector<std::string>{"auto-retry attempt 1/2", "auto-retry attempt 2/2"}));
}

// The lower bounds show the delay doubling per attempt from the base and being capped at max: 0
// gives 1000, 1 gives 2000, and 6 and 45 are both capped at 60000 instead of growing or wrapping.
// A jitter below half the base (500) is added after the cap, and the same inputs always give the
// same delay.
TEST(RetryDelay, DoublesCapsAndAddsAStableJitter) {
  struct Case {
    std::int32_t attempts;
    std::int64_t low;
  };
  for (const Case& c : std::vector<Case>{{0, 1000}, {1, 2000}, {6, 60000}, {45, 60000}}) {
    const std::int64_t d = retry_delay_ms("step-x", c.attempts, 1000, 60000);
    EXPECT_GE(d, c.low) << c.attempts;
    EXPECT_LT(d, c.low + 500) << c.attempts;
    EXPECT_EQ(d, retry_delay_ms("step-x", c.attempts, 1000, 60000));
  }
  // FNV-1a of "a" with attempt 1 folded in, modulo half the base.
  std::uint64_t h = (14695981039346656037ULL ^ 'a') * 1099511628211ULL;
  // The call passes attempts 0 while the expected hash folds in 1, so the attempt is mixed in
  // one-based.
  h = (h ^ 1) * 1099511628211ULL;
  EXPECT_EQ(retry_delay_ms("a", 0, 1000, 60000), 1000 + static_cast<std::int64_t>(h % 500));
}

// With the deadline one millisecond in the past, dispatch aborts before any invocation. Both steps
// end Cancelled, the budget is 0, and the timeline has no step entries between the opening entries
// and the end.
TEST_F(Orchestration, PastDeadlineAbortsBeforeAnyStep) {
  auto create = create_request("acme", "m", {{.id = "a"}, {.id = "b", .deps = {"a"}}});
  create.mutable_constraints()->set_deadline_unix_ms(f.clock->now_unix_ms() - 1);
  call_unary(f.ctx, handle_create_mission, create);
  dispatch("m");
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_TRUE(script.calls().empty());
  EXPECT_EQ(m.state, kMissionAborted);
  EXPECT_EQ(m.deadline_budget_ms, 0);
  EXPECT_EQ(m.step_records[0].state, kStepCancelled);
  EXPECT_EQ(m.step_records[1].state, kStepCancelled);
  EXPECT_EQ(timeline_kinds(m), (std::vector<std::int32_t>{1, 2, 7, 4, 6}));
  EXPECT_EQ(m.timeline[3].message, "deadline exceeded (QUOR_MISSION_DEADLINE_EXCEEDED)");
}

// The counter rises and falls inside each scripted call, so the maximum would exceed 1 only if two
// calls overlapped. With max_parallel 1, three independent steps must run one at a time.
TEST_F(Orchestration, OneAtATimeWithParallelismOne) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  script.during = [&](const v1::InvokeRequest&) {
    most = std::max(most.load(), ++running);
    --running;
  };
  run("m", {{.id = "a"}, {.id = "b"}, {.id = "c"}}, 1);
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.state, kMissionCompleted);
  EXPECT_EQ(most.load(), 1);
}

// The cancel is issued from inside the "slow" call. That call returns normally, but its result is
// not recorded: step "a" stays Cancelled, "b" is never invoked, and only one admission exists. The
// stored state is Cancelled, while the last published event reports "mission aborted" with
// kMissionAborted.
TEST_F(Orchestration, CancelDuringARunLetsTheRunFinishWithoutRecordingIt) {
  script.during = [&](const v1::InvokeRequest& request) {
    if (request.function_name() != "slow") return;
    auto cancel = with_envelope(v1::CancelMissionRequest{}, "acme");
    cancel.set_mission_id("m");
    call_unary(f.ctx, handle_cancel_mission, cancel);
  };
  auto watcher = f.state().mission->events->subscribe();
  run("m", {{.id = "a", .function = "slow"}, {.id = "b", .deps = {"a"}}});
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.state, kMissionCancelled);
  EXPECT_EQ(m.step_records[0].state, kStepCancelled);
  EXPECT_EQ(script.calls(), (std::vector<std::string>{"slow"}));
  EXPECT_EQ(m.admission_records.size(), 1u);
  auto events = quor::testing::take_pending<v1::WatchMissionResponse>(watcher);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind(), kEventFinished);
  EXPECT_EQ(events.back().message(), "mission aborted");
  EXPECT_EQ(events.back().mission_state(), kMissionAborted);
}

// The first "flaky" call fails and every later call gets the default ScriptedRun (state 5 on
// node-a). on_failure is unspecified, so the first run ends Partial.
TEST_F(Orchestration, RetryStepRedispatchesAPartialMission) {
  script.runs["flaky"] = {kFails, ScriptedRun{}};
  run("m", {{.id = "a", .function = "flaky"}, {.id = "b", .deps = {"a"}}});
  ASSERT_EQ(stored_mission(f.state(), "m").state, kMissionPartial);
  // A failure that continues still releases its dependents.
  EXPECT_EQ(step_state("m", 1), kStepCompleted);

  // Retrying a completed step is refused with an error, yet the reply still carries the step's
  // current state.
  auto completed = retry("m", "b");
  EXPECT_EQ(completed.error().message(), "cannot retry step in state Completed");
  EXPECT_EQ(completed.state(), kStepCompleted);

  // The retry resets "a" to Pending and re-dispatches, and the second "flaky" run succeeds.
  // attempts reads 1 and the old error is cleared, and the timeline shows the redispatch entry
  // immediately followed by the reset entry.
  auto reply = retry("m", "a");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.state(), kStepPending);
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.state, kMissionCompleted);
  EXPECT_EQ(m.step_records[0].attempts, 1);
  EXPECT_EQ(m.step_records[0].error, "");
  const auto kinds = timeline_kinds(m);
  const auto at = std::find(kinds.begin(), kinds.end(), kEventRedispatched);
  ASSERT_NE(at, kinds.end());
  EXPECT_EQ(*(at + 1), kEventStepReset);
  EXPECT_EQ(m.timeline[at - kinds.begin()].message, "re-dispatching after retry of step \"a\"");
  EXPECT_EQ(m.timeline[at - kinds.begin() + 1].message, "step reset for retry (attempt 1)");

  // Once the mission is Completed, both retry and dispatch are refused. The dispatch reply still
  // reports the mission state and the parallelism.
  auto terminal = retry("m", "a");
  EXPECT_EQ(terminal.error().message(), "cannot retry step on terminal mission in state Completed");
  auto again = dispatch("m");
  EXPECT_EQ(again.error().message(), "mission cannot be dispatched from state Completed");
  EXPECT_EQ(again.state(), kMissionCompleted);
  EXPECT_EQ(again.max_parallel(), 64);
}

// With the default config, asked values 0, -3 and 200 all give 64, while 8 is kept. A mission
// created without a deadline gets dispatched_at plus default_mission_deadline_ms, and that default
// becomes its budget.
TEST(DispatchSettings, EffectiveParallelismAndDefaultDeadline) {
  RuntimeConfig config;
  for (const auto& [asked, effective] :
       std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 64}, {-3, 64}, {200, 64}, {8, 8}}) {
    EXPECT_EQ(effective_parallelism(config, asked), effective) << asked;
  }
  config.default_mission_deadline_ms = 30000;
  StateFixture f(config);
  call_unary(f.ctx, handle_create_mission, create_request("acme", "m", {{.id = "a"}}));
  auto request = with_envelope(v1::DispatchMissionRequest{}, "acme");
  request.set_mission_id("m");
  call_unary(f.ctx, handle_dispatch_mission, request);
  const Mission m = stored_mission(f.state(), "m");
  EXPECT_EQ(m.deadline_unix_ms, m.dispatched_at_unix_ms + 30000);
  EXPECT_EQ(m.deadline_budget_ms, 30000);
}

}  // namespace
}  // namespace quor::runtime::mission
