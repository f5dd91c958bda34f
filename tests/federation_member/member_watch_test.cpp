// Running one federated invocation on the member: what is run at all, how an ability function
// without a binding and a failed local operation are reported, and the local time limit.

#include "services/federation/member_watch.h"

#include <gtest/gtest.h>

#include "support/coro.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::federation {
namespace {

// Every local status becomes a failed result in state 6 that is retryable and keeps the status
// message; codes without a mapping of their own, such as ALREADY_EXISTS, PERMISSION_DENIED and
// UNAVAILABLE, fall back to QUOR_FEDERATION_LOCAL_EXECUTION_FAILED.
TEST(MemberWatchTest, ALocalStatusBecomesAFailedResult) {
  const std::pair<StatusCode, const char*> cases[] = {
      {StatusCode::INVALID_ARGUMENT, "QUOR_INVALID_ARGUMENT"},
      {StatusCode::DEADLINE_EXCEEDED, "QUOR_FEDERATION_TIMEOUT"},
      {StatusCode::NOT_FOUND, "QUOR_FEDERATION_TARGET_NOT_FOUND"},
      {StatusCode::ALREADY_EXISTS, "QUOR_FEDERATION_LOCAL_EXECUTION_FAILED"},
      {StatusCode::PERMISSION_DENIED, "QUOR_FEDERATION_LOCAL_EXECUTION_FAILED"},
      {StatusCode::RESOURCE_EXHAUSTED, "QUOR_RESOURCE_EXHAUSTED"},
      {StatusCode::UNAVAILABLE, "QUOR_FEDERATION_LOCAL_EXECUTION_FAILED"},
  };
  for (const auto& [code, expected] : cases) {
    const LocalInvocationResult result = invocation_result_payload("n1", Status(code, "why"));
    EXPECT_EQ(result.execution_error->code(), expected);
    EXPECT_EQ(result.execution_error->message(), "why");
    EXPECT_TRUE(result.execution_error->retryable());
    EXPECT_EQ(result.state, 6);
    EXPECT_EQ(result.executed_on_node_id, "n1");
    // The content type is JSON even though the result is a failure.
    EXPECT_EQ(result.result_content_type, "application/json");
  }
}

// Milliseconds are rounded up to whole seconds with a floor of one: 1001 gives 2 and 2500 gives 3,
// while 0 and -20 both give 1.
TEST(MemberWatchTest, TheLocalTimeLimitIsWholeSecondsRoundedUp) {
  const std::pair<std::int64_t, std::int32_t> cases[] = {{0, 1},    {-20, 1},  {1000, 1},
                                                         {1001, 2}, {2000, 2}, {2500, 3}};
  for (const auto& [timeout_ms, seconds] : cases) {
    EXPECT_EQ(local_timeout_seconds(timeout_ms), seconds) << timeout_ms;
  }
}

class RunFederatedInvocationTest : public ::testing::Test {
 protected:
  // Both nodes belong to this runtime, but only n1 is in the federation tenant acme.
  RunFederatedInvocationTest() {
    quor::testing::put_node(f_.state(), {.id = "n1", .tenant = "acme", .state = 3});
    quor::testing::put_node(f_.state(), {.id = "n2", .tenant = "other", .state = 3});
  }
  // Drives the coroutine to completion and returns its result.
  LocalInvocationResult run(v1::FederatedInvocation invocation) {
    return quor::testing::run_coro(
        run_federated_invocation(f_.ctx, settings_, std::move(invocation)));
  }
  // Id, ability cam and function shoot stay fixed; only the target node, tenant and kind vary.
  static v1::FederatedInvocation invocation(const std::string& node, const std::string& tenant,
                                            std::int32_t kind) {
    v1::FederatedInvocation i;
    i.set_federated_invocation_id("fedinv-1");
    i.set_target_node_id(node);
    i.set_tenant_id(tenant);
    i.set_ability_name("cam");
    i.set_function_name("shoot");
    i.set_target_kind(kind);
    return i;
  }

  quor::testing::StateFixture f_;
  hub_link::HubClientSettings settings_{"http://hub:1", "acme", "runtime-self", "edge", ""};
};

// The binding error names the target as "ability:cam/shoot" and stays retryable, unlike a refused
// target.
TEST_F(RunFederatedInvocationTest, AnAbilityFunctionWithoutABindingIsReportedFailed) {
  // Kind 7 is not a tool or skill: an ability function.
  const LocalInvocationResult result = run(invocation("n1", "acme", 7));
  EXPECT_EQ(result.state, 6);
  EXPECT_EQ(result.executed_on_node_id, "n1");
  EXPECT_EQ(result.execution_error->code(), "QUOR_FEDERATION_LOCAL_EXECUTION_FAILED");
  EXPECT_EQ(result.execution_error->message(),
            "no activated binding found for target: ability:cam/shoot");
  EXPECT_TRUE(result.execution_error->retryable());
}

// Each refused case fails before any lookup of the target kind, with a non-retryable not-found
// error that names the node; the kinds vary to show the refusal holds for every one of them.
TEST_F(RunFederatedInvocationTest, OnlyOwnNodesOfTheFederationTenantRunAnything) {
  const struct {
    const char* node;
    const char* tenant;
    std::int32_t kind;
  } refused[] = {
      {"n2", "other", 1},    // a node of this runtime, in another tenant
      {"n2", "acme", 2},     // the invocation claims the federation tenant for that node
      {"n1", "other", 3},    // the right node, run under another tenant
      {"ghost", "acme", 1},  // not a node of this runtime
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.node) + " " + c.tenant);
    const LocalInvocationResult result = run(invocation(c.node, c.tenant, c.kind));
    EXPECT_EQ(result.state, 6);
    EXPECT_EQ(result.execution_error->code(), "QUOR_FEDERATION_TARGET_NOT_FOUND");
    EXPECT_EQ(
        result.execution_error->message(),
        std::string("target node is not a node of this runtime's federation tenant: ") + c.node);
    EXPECT_FALSE(result.execution_error->retryable());
  }
}

}  // namespace
}  // namespace quor::runtime::federation
