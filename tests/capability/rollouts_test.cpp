/*
 * Drives the rollout handlers through call_unary on a StateFixture: create, get, pause, resume and
 * abort, each addressed by rollout id and a tenant envelope. Rollouts are created for a package
 * that was never published, and creation still succeeds. The tests pin several behaviours. Any
 * state may follow any other, and the starting stage never moves. Every refusal answers with a
 * completed header, a fixed non-retryable code and no result fields.
 */
#include "services/capability/rollouts.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::capability {
namespace {

using quor::testing::call_unary;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Every stage asks for 50 percent, yet the initial progress reports 0, which shows that the target
// is not copied into the progress.
v1::CreateRolloutRequest create(const std::vector<std::string>& stage_names,
                                const std::string& tenant = "acme") {
  v1::CreateRolloutRequest r;
  r.mutable_package_ref()->set_package_id("never-published");
  r.mutable_package_ref()->set_version("1.0.0");
  for (const auto& name : stage_names) {
    auto* stage = r.add_stages();
    stage->set_stage_name(name);
    stage->set_target_percentage(50);
  }
  return with_envelope(r, tenant);
}

// Serves every request type addressed only by rollout id: get, pause, resume and abort.
template <typename Request>
Request by_id(const std::string& id, const std::string& tenant) {
  Request r;
  r.set_rollout_id(id);
  return with_envelope(r, tenant);
}

// An empty stage list makes the rollout start at the default stage, canary.
std::string create_rollout(StateFixture& f, const std::vector<std::string>& stages = {}) {
  return call_unary(f.ctx, handle_create_rollout, create(stages)).rollout_id();
}

v1::GetRolloutResponse get(StateFixture& f, const std::string& id,
                           const std::string& tenant = "acme") {
  return call_unary(f.ctx, handle_get_rollout, by_id<v1::GetRolloutRequest>(id, tenant));
}

// The current stage is the first given stage name, or canary when no stages are given, and every
// progress counter starts at zero.
TEST(CreateRollout, StartsPlannedAtTheFirstStageOrCanary) {
  struct Case {
    std::vector<std::string> stages;
    std::string current_stage;
  };
  const Case cases[] = {
      {{}, "canary"},
      {{"blue", "green"}, "blue"},
      // An empty first stage name is kept, not replaced by the default.
      {{"", "green"}, ""},
  };
  StateFixture f;
  for (const auto& c : cases) {
    const auto created = call_unary(f.ctx, handle_create_rollout, create(c.stages));
    EXPECT_FALSE(created.has_error());
    EXPECT_EQ(created.header().status(), "completed");
    EXPECT_EQ(created.state(), "planned");
    // The id is rollout- followed by a lowercase version-4 UUID, as the fixed 4 and the 8/9/a/b
    // variant digit require.
    EXPECT_TRUE(std::regex_match(
        created.rollout_id(),
        std::regex("rollout-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << created.rollout_id();

    const auto got = get(f, created.rollout_id());
    EXPECT_FALSE(got.has_error());
    EXPECT_EQ(got.state(), "planned");
    ASSERT_TRUE(got.has_current_stage());
    const auto& progress = got.current_stage();
    EXPECT_EQ(progress.stage_name(), c.current_stage);
    EXPECT_EQ(progress.stage_index(), 0);
    EXPECT_EQ(progress.target_percentage(), 0);
    EXPECT_EQ(progress.observe_minutes(), 0);
    EXPECT_EQ(progress.error_rate(), 0.0);
  }
}

// Creation is not idempotent: each call mints a fresh id and stores its own record, so two equal
// requests leave two rollouts.
TEST(CreateRollout, IdenticalRequestsMakeDistinctRollouts) {
  StateFixture f;
  const std::string a = create_rollout(f, {"blue"});
  const std::string b = create_rollout(f, {"blue"});
  EXPECT_NE(a, b);
  EXPECT_EQ(f.state().capability->rollouts.size(), 2u);
}

// No transition is refused. Abort works before the rollout ever ran, resume revives an aborted
// rollout, and a repeated pause or resume just reports the same state again.
TEST(RolloutStates, AnyStateMayFollowAnyOther) {
  StateFixture f;
  const std::string id = create_rollout(f);
  using Step = std::function<std::string()>;
  auto pause = [&] {
    return call_unary(f.ctx, handle_pause_rollout, by_id<v1::PauseRolloutRequest>(id, "acme"))
        .state();
  };
  auto resume = [&] {
    return call_unary(f.ctx, handle_resume_rollout, by_id<v1::ResumeRolloutRequest>(id, "acme"))
        .state();
  };
  auto abort = [&] {
    const auto reply =
        call_unary(f.ctx, handle_abort_rollout, by_id<v1::AbortRolloutRequest>(id, "acme"));
    // Aborting a rollout of a never-published package rolls nothing back.
    EXPECT_EQ(reply.rolled_back_count(), 0);
    return reply.state();
  };
  const std::pair<Step, std::string> steps[] = {
      {abort, "aborted"},   // before it ever ran
      {resume, "running"},  // an aborted rollout runs again
      {pause, "paused"},   {pause, "paused"},   {abort, "aborted"},
      {pause, "paused"},   {resume, "running"}, {resume, "running"},
  };
  for (const auto& [step, expected] : steps) {
    EXPECT_EQ(step(), expected);
    // The reply and a fresh get must agree, which shows the state is stored and not only echoed.
    EXPECT_EQ(get(f, id).state(), expected);
  }
  // The stage it started at never moves.
  EXPECT_EQ(get(f, id).current_stage().stage_name(), "canary");
}

// All four by-id handlers refuse the same five cases identically. An unknown id is not-found for
// any tenant, while acme's existing id is a scope mismatch for globex. A missing tenant is
// unauthenticated.
TEST(Rollouts, RefusalsTable) {
  StateFixture f;
  const std::string id = create_rollout(f);

  struct Result {
    v1::ResponseHeader header;
    v1::Error error;
    bool carries_result;
  };
  auto get_call = [&](const std::string& rid, const std::string& tenant) {
    auto r = get(f, rid, tenant);
    // carries_result flags any result field that leaked into a refusal; get can also leak
    // current_stage.
    return Result{r.header(), r.error(), !r.state().empty() || r.has_current_stage()};
  };
  auto pause_call = [&](const std::string& rid, const std::string& tenant) {
    auto r = call_unary(f.ctx, handle_pause_rollout, by_id<v1::PauseRolloutRequest>(rid, tenant));
    return Result{r.header(), r.error(), !r.state().empty()};
  };
  auto resume_call = [&](const std::string& rid, const std::string& tenant) {
    auto r = call_unary(f.ctx, handle_resume_rollout, by_id<v1::ResumeRolloutRequest>(rid, tenant));
    return Result{r.header(), r.error(), !r.state().empty()};
  };
  auto abort_call = [&](const std::string& rid, const std::string& tenant) {
    auto r = call_unary(f.ctx, handle_abort_rollout, by_id<v1::AbortRolloutRequest>(rid, tenant));
    return Result{r.header(), r.error(), !r.state().empty()};
  };
  using Call = std::function<Result(const std::string&, const std::string&)>;
  const std::pair<const char*, Call> calls[] = {
      {"get", get_call}, {"pause", pause_call}, {"resume", resume_call}, {"abort", abort_call}};

  struct Case {
    const char* name;
    std::string rollout_id;
    std::string tenant;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"unknown id", "rollout-missing", "acme", "QUOR_ROLLOUT_NOT_FOUND", "rollout not found"},
      {"unknown id, other tenant", "rollout-missing", "globex", "QUOR_ROLLOUT_NOT_FOUND",
       "rollout not found"},
      // Ids are used as given, never trimmed.
      {"id with a trailing space", id + " ", "acme", "QUOR_ROLLOUT_NOT_FOUND", "rollout not found"},
      {"other tenant", id, "globex", "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
      {"no tenant", id, "", "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
  };
  for (const auto& [method, call] : calls) {
    for (const auto& c : cases) {
      const Result r = call(c.rollout_id, c.tenant);
      // A refused call still completes at the header level; the failure is carried only in error.
      EXPECT_EQ(r.header.status(), "completed") << method << ": " << c.name;
      EXPECT_EQ(r.error.code(), c.code) << method << ": " << c.name;
      EXPECT_EQ(r.error.message(), c.message) << method << ": " << c.name;
      EXPECT_FALSE(r.error.retryable()) << method << ": " << c.name;
      EXPECT_TRUE(r.error.context().empty()) << method << ": " << c.name;
      EXPECT_FALSE(r.carries_result) << method << ": " << c.name;
    }
  }
  // No refused call changed the record.
  EXPECT_EQ(get(f, id).state(), "planned");
}

// The tenant check rejects the request before any record is made, so the registry stays empty.
TEST(CreateRollout, WithoutTenantCreatesNothing) {
  StateFixture f;
  const auto reply = call_unary(f.ctx, handle_create_rollout, create({"blue"}, ""));
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_TRUE(reply.rollout_id().empty());
  EXPECT_TRUE(reply.state().empty());
  EXPECT_TRUE(f.state().capability->rollouts.empty());
}

}  // namespace
}  // namespace quor::runtime::capability
