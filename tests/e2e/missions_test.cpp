// Missions on the real quor_runtime binary through typed gRPC calls: steps run as real Invoke
// calls on a registered node (the function "echo" is offered, "missing" by no node, so those
// steps fail admission). Chains and diamonds ending Completed, Partial and Aborted, automatic
// retries, skip, cancel, abort, rollback, RetryStep, a past deadline, a watch (also one that
// lags) and ListMissions paging.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/mission.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

// Fields must stay in this order, because the tests build steps with C++20 designated
// initializers, which have to follow declaration order. The defaults give a root step that calls
// "echo" (offered by n-echo) with on_failure 0 and no retries, and create() copies every field
// onto the request as is.
struct Step {
  std::string id;
  std::vector<std::string> deps{};
  std::string function = "echo";
  std::int32_t on_failure = 0;
  std::int32_t max_retries = 0;
};

// One runtime process serves every test of the suite, and missions persist from test to test. Each
// mission id must therefore be new across the whole suite, and any count over the tenant's
// missions has to tolerate other tests' missions.
class Missions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RuntimeOptions options;
    // The 100 and 200 ms retry delays keep the auto-retry test short. The step limit of 4096 makes
    // room for the 4000-step "filler" mission of the lag test.
    options.env = {{"QUOR_STEP_RETRY_BASE_DELAY_MS", "100"},
                   {"QUOR_STEP_RETRY_MAX_DELAY_MS", "200"},
                   {"QUOR_MAX_MISSION_STEPS", "4096"}};
    // The raw pointer is owned by the suite and deleted in TearDownTestSuite. If wait_serving
    // fails, the ASSERT returns early and no node is registered.
    runtime_ = RuntimeProcess::start(options).release();
    ASSERT_TRUE(runtime_->wait_serving());
    // Every step left at the default function runs on this node. Steps naming "missing" (or "late"
    // before n-late exists) find no node and fail admission.
    register_node("n-echo", {"echo"});
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  // Registers the node under tenant "acme" with the single ability "tools". Because of the ASSERT,
  // a failed registration ends only this helper, not the calling test.
  static void register_node(const std::string& id, const std::vector<std::string>& functions) {
    auto stub = v1::ControlPlane::NewStub(runtime_->channel());
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope("acme");
    r.set_node_id(id);
    r.add_abilities("tools");
    for (const auto& f : functions) r.add_functions(f);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(stub->RegisterNode(context().get(), r, &reply).ok());
  }

  // Each test gets a fresh stub over the suite's shared channel.
  void SetUp() override { stub_ = v1::MissionControl::NewStub(runtime_->channel()); }

  // Every step carries the JSON arguments "{}". A deadline of 0 leaves the constraints unset.
  // Failures are EXPECTs, so the test goes on and the returned mission id may be empty.
  std::string create(const std::string& id, const std::vector<Step>& steps,
                     std::int64_t deadline = 0) {
    v1::CreateMissionRequest r;
    *r.mutable_envelope() = envelope("acme");
    r.set_mission_id(id);
    for (const Step& s : steps) {
      v1::MissionStep& step = *r.add_steps();
      step.set_step_id(s.id);
      step.set_function_name(s.function);
      step.set_arguments("{}");
      step.set_content_type("application/json");
      for (const auto& d : s.deps) step.add_depends_on(d);
      step.set_on_failure(s.on_failure);
      step.set_max_retries(s.max_retries);
    }
    if (deadline != 0) r.mutable_constraints()->set_deadline_unix_ms(deadline);
    v1::CreateMissionResponse reply;
    EXPECT_TRUE(stub_->CreateMission(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.mission_id();
  }

  // Works for any request message that has an envelope and a mission_id field; the tenant is
  // always "acme".
  template <typename Request>
  Request request(const std::string& id) {
    Request r;
    *r.mutable_envelope() = envelope("acme");
    r.set_mission_id(id);
    return r;
  }

  // The reply comes back even when it carries an error, so callers such as the cancel test can
  // check the refusal text.
  v1::DispatchMissionResponse dispatch(const std::string& id) {
    v1::DispatchMissionResponse reply;
    EXPECT_TRUE(
        stub_->DispatchMission(context().get(), request<v1::DispatchMissionRequest>(id), &reply)
            .ok());
    return reply;
  }

  v1::GetMissionResponse get(const std::string& id) {
    v1::GetMissionResponse reply;
    EXPECT_TRUE(
        stub_->GetMission(context().get(), request<v1::GetMissionRequest>(id), &reply).ok());
    return reply;
  }

  // Polls until the mission leaves Dispatching and Running.
  v1::GetMissionResponse settle(const std::string& id) {
    // Polls every 20 ms for at most 90 s, so a mission that never leaves states 2 and 3 fails the
    // test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + 90s;
    v1::GetMissionResponse reply;
    do {
      reply = get(id);
      if (reply.state() != 2 && reply.state() != 3) return reply;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    // On timeout the last reply is still returned, so the caller's own checks report the state it
    // stopped in.
    ADD_FAILURE() << "mission " << id << " did not settle";
    return reply;
  }

  std::vector<v1::TimelineEntry> timeline(const std::string& id) {
    v1::GetMissionTimelineResponse reply;
    EXPECT_TRUE(stub_
                    ->GetMissionTimeline(context().get(),
                                         request<v1::GetMissionTimelineRequest>(id), &reply)
                    .ok());
    // Copies the repeated field into a vector so tests can index it and compare it.
    return {reply.entries().begin(), reply.entries().end()};
  }

  // States come back in the order the response lists the steps, which the tests compare against
  // the order the steps were created in.
  std::vector<std::int32_t> step_states(const v1::GetMissionResponse& m) {
    std::vector<std::int32_t> out;
    for (const auto& s : m.steps()) out.push_back(s.state());
    return out;
  }

  // Static, so SetUpTestSuite and register_node can reach it without a fixture object.
  static RuntimeProcess* runtime_;
  std::unique_ptr<v1::MissionControl::Stub> stub_;
};

RuntimeProcess* Missions::runtime_ = nullptr;

// Each case builds its own mission, dispatches it and polls until it settles. The assertions after
// the loop then read those missions back by id.
TEST_F(Missions, ChainsAndDiamondsEndCompletedPartialOrAborted) {
  struct Case {
    const char* id;
    std::vector<Step> steps;
    std::int32_t end_state;
    std::vector<std::int32_t> step_states;
  };
  // diamond-aborted has no expected step states, which skips the whole-vector check; its steps are
  // checked one by one at the end instead.
  const std::vector<Case> cases = {
      {"chain-ok",
       {{.id = "a"}, {.id = "b", .deps = {"a"}}, {.id = "c", .deps = {"b"}}},
       5,
       {4, 4, 4}},
      {"diamond-partial",
       {{.id = "top"},
        {.id = "left", .deps = {"top"}, .function = "missing", .on_failure = 4},
        {.id = "right", .deps = {"top"}},
        {.id = "bottom", .deps = {"left", "right"}}},
       4,
       {4, 5, 4, 4}},
      {"diamond-aborted",
       {{.id = "top"},
        {.id = "left", .deps = {"top"}, .function = "missing", .on_failure = 1},
        {.id = "right", .deps = {"top"}},
        {.id = "bottom", .deps = {"left", "right"}}},
       6,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    create(c.id, c.steps);
    const auto started = dispatch(c.id);
    EXPECT_EQ(started.state(), 2);
    // Every case has exactly one step without dependencies ("a" or "top"), so dispatch reports one
    // ready step.
    EXPECT_EQ(started.ready_steps(), 1);
    const auto done = settle(c.id);
    EXPECT_EQ(done.state(), c.end_state);
    if (!c.step_states.empty()) {
      EXPECT_EQ(step_states(done), c.step_states);
    }
    // Each end state stamps a completion time, whether it is the Completed, Partial or Aborted
    // one.
    EXPECT_GT(done.completed_at_unix_ms(), 0);
  }
  const auto chain = get("chain-ok");
  EXPECT_EQ(chain.steps(0).node_id(), "n-echo");
  const auto entries = timeline("chain-ok");
  std::vector<std::int32_t> kinds;
  for (const auto& e : entries) kinds.push_back(e.kind());
  // Pins the exact sequence of entry kinds in the chain's timeline. The fifth entry, index 4,
  // carries the node that ran the step in its detail.
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{1, 2, 7, 14, 10, 14, 10, 14, 10, 6}));
  EXPECT_EQ(entries[4].detail(), "n-echo");
  const auto partial = get("diamond-partial");
  // The left step failed admission on "missing", and its error text is kept even though the
  // mission ended in state 4 rather than aborting.
  EXPECT_FALSE(partial.steps(1).error_message().empty());
  const auto aborted = get("diamond-aborted");
  EXPECT_EQ(aborted.steps(1).state(), 5);
  EXPECT_EQ(aborted.steps(3).state(), 6);
}

// The step can never be admitted, so both retries fail. With on_failure 3 the mission then goes on
// and ends in state 4, the Partial state of the watch test.
TEST_F(Missions, AutomaticRetriesLeaveTheirBackoffTexts) {
  create("retries", {{.id = "r", .function = "missing", .on_failure = 3, .max_retries = 2}});
  dispatch("retries");
  const auto done = settle("retries");
  EXPECT_EQ(done.state(), 4);
  EXPECT_EQ(done.steps(0).retry_count(), 2);
  std::vector<std::string> texts;
  for (const auto& e : timeline("retries")) {
    // Only kinds 15 and 16 hold the retry texts: two attempt entries followed by one exhaustion
    // entry.
    if (e.kind() == 15 || e.kind() == 16) texts.push_back(e.message());
  }
  ASSERT_EQ(texts.size(), 3u);
  // Only the prefix is compared, because the backoff text after it is not fixed by this test.
  EXPECT_EQ(texts[0].rfind("auto-retry attempt 1/2 (backoff ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("auto-retry attempt 2/2 (backoff ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2], "retries exhausted (2/2), proceeding as continue");
}

TEST_F(Missions, RetryStepSkipAndRollbackOnAPartialMission) {
  // "late" has no node yet, "other" can never run, and "after" waits on "late", so the first
  // dispatch ends in state 4.
  create("partial", {{.id = "late", .function = "late"},
                     {.id = "other", .function = "missing"},
                     {.id = "after", .deps = {"late"}}});
  dispatch("partial");
  ASSERT_EQ(settle("partial").state(), 4);

  v1::SkipStepResponse skipped;
  auto skip = request<v1::SkipStepRequest>("partial");
  skip.set_step_id("other");
  ASSERT_TRUE(stub_->SkipStep(context().get(), skip, &skipped).ok());
  // This state comes back for the skipped step, and it still reads 7 in the final step_states
  // check.
  EXPECT_EQ(skipped.state(), 7);

  // The node offering "late" must be registered before RetryStep; otherwise the retried step fails
  // admission again.
  register_node("n-late", {"late"});
  auto retry = request<v1::RetryStepRequest>("partial");
  retry.set_step_id("late");
  v1::RetryStepResponse retried;
  ASSERT_TRUE(stub_->RetryStep(context().get(), retry, &retried).ok());
  EXPECT_FALSE(retried.has_error()) << retried.error().message();
  EXPECT_EQ(retried.state(), 1);
  const auto done = settle("partial");
  // With "other" skipped and "late" and then "after" run, the mission reaches 5. The step states
  // are {4, 7, 4} in creation order.
  EXPECT_EQ(done.state(), 5);
  EXPECT_EQ(step_states(done), (std::vector<std::int32_t>{4, 7, 4}));
  EXPECT_EQ(done.steps(0).node_id(), "n-late");

  create("rolled", {{.id = "ok"}, {.id = "bad", .function = "missing"}});
  dispatch("rolled");
  ASSERT_EQ(settle("rolled").state(), 4);
  v1::RollbackMissionResponse rolled;
  ASSERT_TRUE(
      stub_
          ->RollbackMission(context().get(), request<v1::RollbackMissionRequest>("rolled"), &rolled)
          .ok());
  EXPECT_EQ(rolled.state(), 8);
  // Only the "ok" step had completed before the rollback, so the count is 1. Afterwards both steps
  // read 6.
  EXPECT_EQ(rolled.completed_steps(), 1);
  EXPECT_EQ(step_states(get("rolled")), (std::vector<std::int32_t>{6, 6}));
}

TEST_F(Missions, CancelAndAbortEndAMission) {
  // Cancelled before any dispatch, so both created steps count as cancelled.
  create("to-cancel", {{.id = "a"}, {.id = "b"}});
  v1::CancelMissionResponse cancelled;
  ASSERT_TRUE(stub_
                  ->CancelMission(context().get(), request<v1::CancelMissionRequest>("to-cancel"),
                                  &cancelled)
                  .ok());
  EXPECT_EQ(cancelled.state(), 7);
  EXPECT_EQ(cancelled.cancelled_steps(), 2);
  const auto refused = dispatch("to-cancel");
  // The refusal arrives in the reply's error while the gRPC status stays OK, as the dispatch
  // helper expects.
  EXPECT_EQ(refused.error().message(), "mission cannot be dispatched from state Cancelled");

  create("to-abort", {{.id = "a"}});
  dispatch("to-abort");
  settle("to-abort");
  v1::AbortMissionResponse aborted;
  ASSERT_TRUE(
      stub_->AbortMission(context().get(), request<v1::AbortMissionRequest>("to-abort"), &aborted)
          .ok());
  // The mission already settled to Completed, so the abort is refused in the reply and the state
  // stays 5.
  EXPECT_EQ(aborted.error().message(), "cannot abort mission in state Completed");
  EXPECT_EQ(aborted.state(), 5);
}

TEST_F(Missions, PastDeadlineAbortsWithoutRunningAStep) {
  // One second before now in Unix milliseconds, so the deadline has already passed when the
  // mission is dispatched.
  const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    1000;
  create("late-deadline", {{.id = "a"}, {.id = "b", .deps = {"a"}}}, past);
  dispatch("late-deadline");
  const auto done = settle("late-deadline");
  EXPECT_EQ(done.state(), 6);
  EXPECT_EQ(step_states(done), (std::vector<std::int32_t>{6, 6}));
  bool deadline_entry = false;
  for (const auto& e : timeline("late-deadline")) {
    deadline_entry |=
        e.kind() == 4 && e.message() == "deadline exceeded (QUOR_MISSION_DEADLINE_EXCEEDED)";
    // Kind 14 shows up once per step in the chain-ok timeline; none may appear here, because
    // neither step may start.
    EXPECT_NE(e.kind(), 14);
  }
  EXPECT_TRUE(deadline_entry);
}

TEST_F(Missions, ListMissionsPagesTheTenantsMissions) {
  // Missions created but never dispatched stay in state 1, which is the state the listing filters
  // on.
  for (int i = 0; i < 5; ++i) create("page-" + std::to_string(i), {{.id = "a"}});
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    v1::ListMissionsRequest r;
    *r.mutable_envelope() = envelope("acme");
    r.add_filter_states(1);
    // With five matching missions and a limit of 2, the pages hold 2, 2 and 1, which gives the
    // expected count of 3.
    r.set_limit(2);
    r.set_cursor(cursor);
    v1::ListMissionsResponse reply;
    ASSERT_TRUE(stub_->ListMissions(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.cursor_not_found());
    for (const auto& m : reply.missions()) seen.push_back(m.mission_id());
    cursor = reply.next_cursor();
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  std::vector<std::string> pages_ids;
  for (const auto& id : seen) {
    // Other tests' missions of tenant acme may be listed too, so only ids starting with "page-"
    // are counted.
    if (id.rfind("page-", 0) == 0) pages_ids.push_back(id);
  }
  EXPECT_EQ(pages_ids.size(), 5u);
}

// A watcher follows one mission through a dispatch that leaves it Partial (which does not end
// the watch) to its cancellation, and only that mission's events reach it.
TEST_F(Missions, WatchFollowsAMissionToItsEnd) {
  // Step b fails on "missing", which leaves the mission Partial without ending the watch; the
  // later cancel is what ends it.
  create("watched", {{.id = "a"}, {.id = "b", .function = "missing"}});
  create("unwatched", {{.id = "a"}});
  grpc::ClientContext watch_context;
  watch_context.set_deadline(std::chrono::system_clock::now() + 60s);
  auto reader = stub_->WatchMission(&watch_context, request<v1::WatchMissionRequest>("watched"));
  // Waits until the server has answered the watch call before any dispatch, so the stream is open
  // when the first events are published.
  reader->WaitForInitialMetadata();
  dispatch("unwatched");
  dispatch("watched");
  ASSERT_EQ(settle("watched").state(), 4);
  v1::CancelMissionResponse cancelled;
  ASSERT_TRUE(
      stub_
          ->CancelMission(context().get(), request<v1::CancelMissionRequest>("watched"), &cancelled)
          .ok());

  v1::WatchMissionResponse item;
  std::vector<v1::WatchMissionResponse> items;
  while (reader->Read(&item)) items.push_back(item);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(items.empty());
  for (const auto& e : items) EXPECT_EQ(e.mission_id(), "watched");
  EXPECT_EQ(items.front().kind(), 2);
  // The Partial event, kind 6 with mission state 4, must be present, yet it cannot be the last
  // item.
  const auto partial = std::find_if(items.begin(), items.end(), [](const auto& e) {
    return e.kind() == 6 && e.mission_state() == 4;
  });
  EXPECT_NE(partial, items.end());
  EXPECT_EQ(items.back().kind(), 3);
  EXPECT_EQ(items.back().message(), "mission cancelled");
  EXPECT_EQ(items.back().mission_state(), 7);
}

// A watcher whose client reads nothing while missions run: the server's writes back up, the
// watcher falls more than the event channel holds behind, and once the client reads again it
// gets the events already on their way, then one made-up final event for the end it missed, and
// the stream ends.
TEST_F(Missions, WatchThatLagsPastTheEndGetsOneMadeUpFinalEvent) {
  // The watcher's own connection takes in little before its client reads.
  grpc::ChannelArguments args;
  // With BDP probing off and a 16 KiB lookahead, the client's flow-control window stays small, so
  // the server's writes stall while nothing is read.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto slow = v1::MissionControl::NewStub(
      grpc::CreateCustomChannel(runtime_->address(), grpc::InsecureChannelCredentials(), args));
  const auto many_steps = [](int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back({.id = "s" + std::to_string(i)});
    return steps;
  };
  // 2000 steps each publish an event, far more than the stalled stream can take in.
  create("flooded", many_steps(2000));
  create("filler", many_steps(4000));
  grpc::ClientContext watch_context;
  watch_context.set_deadline(std::chrono::system_clock::now() + 120s);
  // The watch uses the slow channel. Dispatch and settle go through the fixture's own stub, so
  // they do not queue behind it.
  auto reader = slow->WatchMission(&watch_context, request<v1::WatchMissionRequest>("flooded"));
  reader->WaitForInitialMetadata();
  dispatch("flooded");
  ASSERT_EQ(settle("flooded").state(), 5);
  // Events of another mission overrun the channel behind the stuck watcher as well.
  dispatch("filler");
  ASSERT_EQ(settle("filler").state(), 5);

  v1::WatchMissionResponse item;
  std::vector<v1::WatchMissionResponse> items;
  while (reader->Read(&item)) items.push_back(item);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(items.empty());
  for (const auto& e : items) EXPECT_EQ(e.mission_id(), "flooded");
  // Every step published an event; most of them never reached this watcher.
  EXPECT_LT(items.size(), 2000u);
  const auto terminal = std::count_if(items.begin(), items.end(),
                                      [](const auto& e) { return e.mission_state() >= 5; });
  // Exactly one item reports a mission state of 5 or above: the final event.
  EXPECT_EQ(terminal, 1);
  const v1::WatchMissionResponse& last = items.back();
  // The final event describes only the mission. Its empty step id and step state 0 set it apart
  // from the per-step events.
  EXPECT_EQ(last.kind(), 6);
  EXPECT_EQ(last.message(), "synthesized after lag recovery");
  EXPECT_EQ(last.mission_state(), 5);
  EXPECT_EQ(last.step_id(), "");
  EXPECT_EQ(last.step_state(), 0);
  EXPECT_EQ(last.event_id().rfind("mission_evt", 0), 0u);
}

}  // namespace
}  // namespace quor::testing
