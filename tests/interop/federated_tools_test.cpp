/*
 * Tests federated_tool_dispatch and handle_call_mcp_tool against a hub state holding one
 * federation member. call() runs the dispatch coroutine and a member coroutine on one io_context:
 * the member polls the hub's dispatch channel every 2 ms and, once an invocation appears, may
 * report a result through handle_report_invocation_result, which the waiting dispatch turns into
 * its reply. The tests cover which ability a tool resolves to, how a reported result or error
 * becomes the reply, calls that never dispatch, timeouts and a lost invocation record.
 */
#include "services/interop/federated_tools.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "services/common/errors.h"
#include "services/federation/federation.h"
#include "services/federation/member_registry.h"
#include "services/interop/interop.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::interop {
namespace {

using namespace std::chrono_literals;
using federation::FederatedInvocationRecord;
using quor::testing::StateFixture;

// Fixed clock base. reports() completes at kNow + 25, so replies show an elapsed time of 25 ms.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A hub whose member "rt-a" of "acme" owns node "a1": ability "first" has the function
// "shared", ability "second" offers "shared" and "only_second" as MCP tools.
struct Hub {
  StateFixture f{{}, kNow};
  Hub() {
    federation::FederationMember m;
    m.runtime_id = "rt-a";
    m.federation_id = "fed-a";
    m.tenant_id = "acme";
    v1::NodeDescriptor node;
    node.set_node_id("a1");
    node.set_tenant_id("acme");
    m.nodes = {node};
    v1::FederatedAbilitySummary first;
    first.set_ability_name("first");
    first.set_node_id("a1");
    first.add_function_names("shared");
    v1::FederatedAbilitySummary second;
    second.set_ability_name("second");
    second.set_node_id("a1");
    second.add_mcp_tools()->set_tool_name("shared");
    second.add_mcp_tools()->set_tool_name("only_second");
    m.abilities = {first, second};
    fed().members.insert_or_assign("rt-a", m);
    // Runs after the member is stored, because it looks the member up by its id "rt-a".
    federation::refresh_member_nodes(fed(), "rt-a");
  }
  federation::FederationState& fed() { return *f.state().federation; }
};

// reply stays empty when dispatch returns nothing, and dispatched stays empty when no invocation
// was ever offered.
struct Answered {
  std::optional<v1::CallMcpToolResponse> reply;
  std::optional<v1::FederatedInvocation> dispatched;
};

// Runs one federated tool call while `member` plays the owning runtime: it gets the dispatched
// invocation as soon as it is offered (nothing when the call never dispatches).
Answered call(Hub& hub, const std::string& tenant, const std::string& node, const std::string& tool,
              std::optional<std::uint64_t> timeout_ms,
              std::function<asio::awaitable<void>(const v1::FederatedInvocation&)> member) {
  Answered out;
  // The subscription is taken before either coroutine starts, so the invocation cannot be
  // published before a receiver exists.
  auto receiver = hub.fed().dispatch.subscribe();
  asio::io_context io;
  // Set when dispatch returns, so the polling loop ends even if nothing was dispatched. Without
  // it, io.run would never return.
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    out.reply = co_await federated_tool_dispatch(hub.f.ctx, timeout_ms, tenant, node, tool,
                                                 "{\"n\":1}", quor::testing::envelope(tenant));
    done = true;
  };
  auto play = [&]() -> asio::awaitable<void> {
    while (!done) {
      // try_recv does not block. The first message is taken as the invocation and the member stops
      // polling after handling it.
      if (auto next = receiver.try_recv()) {
        out.dispatched = std::get<v1::FederatedInvocation>(*next);
        if (member) co_await member(*out.dispatched);
        co_return;
      }
      asio::steady_timer t(io, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  asio::co_spawn(io, play(), asio::detached);
  io.run();
  return out;
}

std::function<asio::awaitable<void>(const v1::FederatedInvocation&)> reports(
    Hub& hub, std::int32_t state, std::optional<v1::Error> error = std::nullopt) {
  // Reports a result for the offered invocation id as runtime "rt-a", completed at kNow + 25 with
  // a JSON body and an optional execution error.
  return [&hub, state, error](const v1::FederatedInvocation& inv) -> asio::awaitable<void> {
    auto request = quor::testing::with_envelope(v1::FederatedInvocationResultRequest(), "acme");
    request.set_federated_invocation_id(inv.federated_invocation_id());
    request.set_runtime_id("rt-a");
    request.set_state(state);
    request.set_completed_at_unix_ms(kNow + 25);
    request.set_result_bytes("{\"done\":true}");
    request.set_result_content_type("application/json");
    if (error) *request.mutable_execution_error() = *error;
    OperationContext op;
    co_await federation::handle_report_invocation_result(hub.f.ctx, request, op);
  };
}

TEST(FederatedToolDispatch, TheToolsAbilityOnTheNode) {
  struct Case {
    std::string tool;
    std::string ability;
  };
  // "shared" is a function of "first" and also an MCP tool of "second", and it resolves to
  // "first". "only_second" resolves to "second", and an unlisted tool uses its own name as the
  // ability. With no timeout given, 60000 ms is dispatched.
  for (const Case& c : std::vector<Case>{
           {"shared", "first"}, {"only_second", "second"}, {"unlisted", "unlisted"}}) {
    Hub hub;
    auto out = call(hub, "acme", "a1", c.tool, std::nullopt, reports(hub, 5));
    ASSERT_TRUE(out.dispatched) << c.tool;
    EXPECT_EQ(out.dispatched->ability_name(), c.ability) << c.tool;
    EXPECT_EQ(out.dispatched->target_tool_name(), c.tool);
    EXPECT_EQ(out.dispatched->function_name(), c.tool);
    EXPECT_EQ(out.dispatched->target_kind(), 2);
    EXPECT_EQ(out.dispatched->timeout_ms(), 60000);
    EXPECT_EQ(out.reply->ability_name(), c.ability);
  }
}

TEST(FederatedToolDispatch, TheMembersResultIsTheReply) {
  Hub hub;
  auto done = call(hub, "acme", "a1", "shared", 2000, reports(hub, 5));
  ASSERT_TRUE(done.reply);
  EXPECT_EQ(done.reply->header().status(), "completed");
  // The member's state 5 comes back unchanged with status "completed", and elapsed is (kNow + 25)
  // - kNow = 25.
  EXPECT_EQ(done.reply->state(), 5);
  EXPECT_FALSE(done.reply->is_error());
  EXPECT_FALSE(done.reply->has_error());
  EXPECT_EQ(done.reply->result(), "{\"done\":true}");
  EXPECT_EQ(done.reply->elapsed_ms(), 25);
  EXPECT_EQ(done.reply->selected_node_id(), "a1");

  auto failed =
      call(hub, "acme", "a1", "shared", 2000, reports(hub, 6, error_new("QUOR_X", "boom", false)));
  EXPECT_EQ(failed.reply->header().status(), "failed");
  EXPECT_TRUE(failed.reply->is_error());
  EXPECT_EQ(failed.reply->error().code(), "QUOR_X");
}

TEST(FederatedToolDispatch, NotAFederatedCall) {
  Hub hub;
  // An unknown node, or a tenant differing only in case, returns no reply and records no
  // invocation.
  EXPECT_FALSE(call(hub, "acme", "a9", "shared", 1000, nullptr).reply);
  EXPECT_FALSE(call(hub, "Acme", "a1", "shared", 1000, nullptr).reply);
  EXPECT_TRUE(hub.fed().invocations.empty());
}

TEST(FederatedToolDispatch, AnExpiredWaitTimesTheRecordOut) {
  Hub hub;
  hub.f.clock->set(kNow + 40);
  auto out = call(hub, "acme", "a1", "shared", 500, nullptr);
  ASSERT_TRUE(out.reply && out.dispatched);
  // The clock is set to kNow + 40 and 500 ms is requested, but 1000 ms is dispatched. No member
  // reports a result.
  EXPECT_EQ(out.dispatched->timeout_ms(), 1000);
  EXPECT_EQ(out.reply->header().status(), "timed_out");
  EXPECT_EQ(out.reply->state(), 7);
  EXPECT_EQ(out.reply->error().code(), "QUOR_FEDERATION_TIMEOUT");
  EXPECT_TRUE(out.reply->error().retryable());
  const auto record = hub.fed().invocations.get(out.dispatched->federated_invocation_id());
  EXPECT_EQ(record->state, federation::kFederatedTimedOut);
  // The record times out at the fixture clock's time, and the member's in-flight list is emptied.
  EXPECT_EQ(record->completed_at_unix_ms, kNow + 40);
  EXPECT_TRUE(hub.fed().in_flight.get("rt-a")->empty());
}

TEST(FederatedToolDispatch, ALostRecord) {
  Hub hub;
  // The member erases the invocation record instead of reporting, so the waiting dispatch finds it
  // gone and fails with QUOR_FEDERATION_STATE_LOST, state 6 and elapsed 0.
  auto lose = [&hub](const v1::FederatedInvocation& inv) -> asio::awaitable<void> {
    hub.fed().invocations.erase(inv.federated_invocation_id());
    co_return;
  };
  auto out = call(hub, "acme", "a1", "shared", 1000, lose);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->header().status(), "failed");
  EXPECT_EQ(out.reply->state(), 6);
  EXPECT_EQ(out.reply->elapsed_ms(), 0);
  EXPECT_EQ(out.reply->error().code(), "QUOR_FEDERATION_STATE_LOST");
}

TEST(CallMcpTool, ACallForwardedByTheHubIsNotSentOnAgain) {
  Hub hub;
  auto request = quor::testing::with_envelope(v1::CallMcpToolRequest(), "acme");
  // A request id of the shape the test names as hub-forwarded makes the handler answer
  // QUOR_MCP_TOOL_NOT_FOUND without creating any invocation.
  request.mutable_envelope()->set_request_id("fed-mcp-fedinv-1");
  request.set_tool_name("shared");
  request.mutable_target()->set_node_id("a1");
  auto reply = quor::testing::call_unary(hub.f.ctx, handle_call_mcp_tool, request);
  EXPECT_EQ(reply.error().code(), "QUOR_MCP_TOOL_NOT_FOUND");
  EXPECT_TRUE(hub.fed().invocations.empty());
}

}  // namespace
}  // namespace quor::runtime::interop
