/*
 * Tests the hub side of federated dispatch, from recording an invocation to answering its caller.
 * dispatch_to_owner_runtime records an invocation and offers it to every dispatch watch.
 * await_federated_result waits for a report or its time limit, and expire_federated_invocation
 * ends a record as timed out. handle_dispatch_federated_invocation checks a request, forwards it
 * and answers with the owner's report. Each test builds a Hub in which member rt-a has joined
 * reporting node n1, so invocations aimed at n1 are owned by rt-a. Where a waiter and a reporter
 * must overlap, both run as coroutines on one io_context, the reporter held back by a timer or by
 * polling the dispatch watch.
 */
#include "services/hub_link/federated_dispatch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "federation/federation_fixture.h"
#include "services/common/errors.h"
#include "services/federation/federation.h"
#include "support/coro.h"
#include "support/watches.h"

namespace quor::runtime::federation {
namespace {

using hub_link::await_federated_result;
using hub_link::dispatch_to_owner_runtime;
using hub_link::expire_federated_invocation;

using namespace std::chrono_literals;
using quor::testing::call_unary;
using quor::testing::fed_node;
using quor::testing::hub_config;
using quor::testing::join;
using quor::testing::run_coro;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Sets only the id, target node and tenant, the fields that decide ownership and tenant checks in
// these tests.
v1::FederatedInvocation invocation_to(const std::string& id, const std::string& node) {
  v1::FederatedInvocation inv;
  inv.set_federated_invocation_id(id);
  inv.set_target_node_id(node);
  inv.set_tenant_id("acme");
  return inv;
}

// The report always names node n1 as where it ran, even when rt-b reports. That is why the
// forwarding test expects executed_on_node_id n1 for a call aimed at b1. completed_at is kFedNow +
// 40, and the dispatch reply's elapsed_ms of 40 matches completed_at minus the fixture clock
// kFedNow. Measuring from started_at would give 30 instead.
v1::FederatedInvocationResultRequest report(const std::string& id, const std::string& reporter,
                                            std::int32_t state,
                                            const std::string& tenant = "acme") {
  auto request = with_envelope(v1::FederatedInvocationResultRequest(), tenant);
  request.set_federated_invocation_id(id);
  request.set_runtime_id(reporter);
  request.set_state(state);
  request.set_started_at_unix_ms(quor::testing::kFedNow + 10);
  request.set_completed_at_unix_ms(quor::testing::kFedNow + 40);
  request.set_executed_on_node_id("n1");
  request.set_result_bytes("{\"ok\":true}");
  request.set_result_content_type("application/json");
  return request;
}

// fed_a is the federation id from rt-a's join reply. Requests and ownership checks in the tests
// compare against it.
struct Hub {
  StateFixture f{hub_config()};
  std::string fed_a;
  Hub() { fed_a = join(f, "rt-a", {{fed_node("n1")}, {}}).federation_id(); }
  FederationState& fed() { return *f.state().federation; }
};

TEST(DispatchToOwnerRuntime, RecordsMarksInFlightAndOffersToWatches) {
  Hub hub;
  // The watch subscribes before any dispatch, so both offers below are pending in it when the test
  // takes them.
  auto watch = hub.fed().dispatch.subscribe();
  dispatch_to_owner_runtime(hub.f.ctx, invocation_to("fedinv-1", "n1"));
  // No member reported node "nobody", so this invocation has no owner.
  dispatch_to_owner_runtime(hub.f.ctx, invocation_to("fedinv-2", "nobody"));

  auto r1 = hub.fed().invocations.get("fedinv-1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->state, kFederatedDispatched);
  EXPECT_EQ(r1->owner_runtime_id, "rt-a");
  EXPECT_EQ(r1->owner_federation_id, hub.fed_a);
  EXPECT_EQ(r1->created_at_unix_ms, quor::testing::kFedNow);
  // in_flight is keyed by owner runtime id and holds only the owned invocation.
  EXPECT_EQ(*hub.fed().in_flight.get("rt-a"), InFlightSet{"fedinv-1"});
  // Without an owner the record is kept, in nobody's in-flight set.
  EXPECT_EQ(hub.fed().invocations.get("fedinv-2")->owner_runtime_id, "");
  // Both invocations are offered to watches, the ownerless one included.
  EXPECT_EQ(quor::testing::take_pending<v1::FederatedInvocation>(watch).size(), 2u);
}

TEST(AwaitFederatedResult, AReportWakesTheWaiterAndLeavesTheInFlightSet) {
  Hub hub;
  dispatch_to_owner_runtime(hub.f.ctx, invocation_to("fedinv-1", "n1"));
  asio::io_context io;
  std::optional<FederatedInvocationRecord> seen;
  const auto started = std::chrono::steady_clock::now();
  // The waiter is allowed 30 s but the report comes after 20 ms. The 5 s bound below shows it woke
  // on the report rather than at its limit. The completion handler ignores any exception and keeps
  // only the record.
  asio::co_spawn(io, await_federated_result(hub.f.ctx, "fedinv-1", 30s),
                 [&](std::exception_ptr, std::optional<FederatedInvocationRecord> r) { seen = r; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        OperationContext call;
        // A final state 5 from the owner rt-a is accepted. This completes the record, wakes the
        // waiter and removes the id from rt-a's in-flight set.
        auto reply = co_await handle_report_invocation_result(hub.f.ctx,
                                                              report("fedinv-1", "rt-a", 5), call);
        EXPECT_TRUE(reply.reply().accepted());
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(seen->state, kFederatedCompleted);
  EXPECT_EQ(seen->result_bytes, "{\"ok\":true}");
  EXPECT_TRUE(hub.fed().in_flight.get("rt-a")->empty());
}

TEST(AwaitFederatedResult, NothingForAnUnknownId) {
  Hub hub;
  // An id with no record yields an empty optional rather than a record.
  EXPECT_FALSE(run_coro(await_federated_result(hub.f.ctx, "fedinv-none", 1s)));
}

TEST(ExpireFederatedInvocation, TimesOutOnceAndALateReportIsRefused) {
  Hub hub;
  dispatch_to_owner_runtime(hub.f.ctx, invocation_to("fedinv-1", "n1"));
  // Running out of time does not end the record. The waiter gets it back still dispatched, and
  // expiry is a separate call.
  auto waited = run_coro(await_federated_result(hub.f.ctx, "fedinv-1", 150ms));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->state, kFederatedDispatched);

  // Moving the fixture clock forward makes completed_at show the expiry moment, kFedNow + 777.
  hub.f.clock->set(quor::testing::kFedNow + 777);
  auto expired = expire_federated_invocation(hub.f.ctx, "fedinv-1");
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->ended_here);
  EXPECT_EQ(expired->record.state, kFederatedTimedOut);
  EXPECT_EQ(expired->record.completed_at_unix_ms, quor::testing::kFedNow + 777);
  EXPECT_EQ(expired->record.execution_error->code(), "QUOR_FEDERATION_TIMEOUT");
  EXPECT_TRUE(hub.fed().in_flight.get("rt-a")->empty());
  // A second expiry still returns the record, but ended_here is false because only the first call
  // ended it.
  EXPECT_FALSE(expire_federated_invocation(hub.f.ctx, "fedinv-1")->ended_here);

  // After the time-out even the owner's report is refused, and the record stays timed out.
  auto late = call_unary(hub.f.ctx, handle_report_invocation_result, report("fedinv-1", "rt-a", 5));
  EXPECT_FALSE(late.accepted());
  EXPECT_EQ(hub.fed().invocations.get("fedinv-1")->state, kFederatedTimedOut);
}

// Wraps the request in an envelope for the tenant with principal alice and a 1000 ms limit.
// Arguments stay empty unless a test sets them.
v1::DispatchFederatedInvocationRequest dispatch_request(const std::string& source,
                                                        const std::string& federation_id,
                                                        const std::string& node,
                                                        const std::string& tenant = "acme") {
  auto request = with_envelope(v1::DispatchFederatedInvocationRequest(), tenant, "alice");
  request.set_source_runtime_id(source);
  request.set_federation_id(federation_id);
  request.set_target_node_id(node);
  request.set_function_name("echo.run");
  request.set_timeout_ms(1000);
  return request;
}

// rt-b joins under acme with node b1, and rt-other joins under globex with node o1, so tenant and
// target checks have something to reject. Every case must answer state 6 with no invocation id and
// leave the record table empty.
TEST(DispatchFederatedInvocation, RefusalsBeforeAnythingIsRecorded) {
  Hub hub;
  join(hub.f, "rt-b", {{fed_node("b1")}, {}});
  join(hub.f, "rt-other", {{fed_node("o1", "globex")}, {}}, "globex");
  struct Case {
    const char* name;
    v1::DispatchFederatedInvocationRequest request;
    const char* status;
    const char* code;
    bool retryable;
  };
  // The next test accepts source " rt-a " with its blanks. So the refusal in the blank case comes
  // from the trailing blank in the federation id, under a forbidden-tenant-scope status.
  std::vector<Case> cases = {
      {"no tenant", v1::DispatchFederatedInvocationRequest(), "QUOR_UNAUTHENTICATED",
       "QUOR_UNAUTHENTICATED", false},
      {"unknown source", dispatch_request("rt-zz", hub.fed_a, "n1"), "QUOR_NOT_FOUND",
       "QUOR_FEDERATION_SOURCE_RUNTIME_NOT_FOUND", true},
      {"federation id with a blank", dispatch_request(" rt-a ", hub.fed_a + " ", "n1"),
       "QUOR_FORBIDDEN_TENANT_SCOPE", "QUOR_FEDERATION_SOURCE_RUNTIME_INVALID", true},
      {"unknown target", dispatch_request("rt-a", hub.fed_a, "n9"), "QUOR_NOT_FOUND",
       "QUOR_FEDERATION_TARGET_NOT_FOUND", true},
      {"target of another tenant", dispatch_request("rt-a", hub.fed_a, "o1"),
       "QUOR_FORBIDDEN_TENANT_SCOPE", "QUOR_FORBIDDEN_TENANT_SCOPE", false},
  };
  for (auto& c : cases) {
    auto reply = call_unary(hub.f.ctx, handle_dispatch_federated_invocation, c.request);
    EXPECT_EQ(reply.header().status(), c.status) << c.name;
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.error().retryable(), c.retryable) << c.name;
    EXPECT_EQ(reply.state(), 6) << c.name;
    EXPECT_TRUE(reply.federated_invocation_id().empty()) << c.name;
  }
  EXPECT_TRUE(hub.fed().invocations.empty());
}

TEST(DispatchFederatedInvocation, ForwardsWithTheNextHopAndAnswersWithTheReport) {
  Hub hub;
  join(hub.f, "rt-b", {{fed_node("b1")}, {}});
  auto watch = hub.fed().dispatch.subscribe();
  auto request = dispatch_request(" rt-a ", hub.fed_a, "b1");
  (*request.mutable_metadata())["quor.federation.hop_count"] = "2";
  request.set_arguments("{\"x\":1}");

  asio::io_context io;
  std::optional<v1::DispatchFederatedInvocationResponse> reply;
  OperationContext call;
  // The dispatch handler stays suspended until a report arrives. The second coroutine polls the
  // watch every 5 ms for the forwarded invocation and then reports for it as rt-b.
  auto dispatch = [&]() -> asio::awaitable<void> {
    auto outcome = co_await handle_dispatch_federated_invocation(hub.f.ctx, request, call);
    reply = std::move(outcome.reply());
  };
  asio::co_spawn(io, dispatch(), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<v1::FederatedInvocation> sent;
        while (!sent) {
          auto pending = quor::testing::take_pending<v1::FederatedInvocation>(watch);
          if (!pending.empty()) sent = pending.front();
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(sent->metadata().at("quor.federation.hop_count"), "3");
        EXPECT_EQ(sent->source_runtime_id(), "rt-a");
        EXPECT_EQ(sent->principal_id(), "alice");
        EXPECT_EQ(sent->argument_bytes(), "{\"x\":1}");
        EXPECT_EQ(sent->timeout_ms(), 1000);
        OperationContext report_call;
        auto result = report(sent->federated_invocation_id(), "rt-b", 6);
        *result.mutable_execution_error() = error_new("QUOR_BOOM", "it broke", false);
        co_await handle_report_invocation_result(hub.f.ctx, result, report_call);
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(reply);
  // The header is OK even though the state is 6. The call itself succeeded, and the failure is
  // carried in the reported state and error.
  EXPECT_EQ(reply->header().status(), "OK");
  EXPECT_EQ(reply->state(), 6);
  EXPECT_EQ(reply->error().code(), "QUOR_BOOM");
  // b1 belongs to rt-b, so the invocation went to rt-b.
  EXPECT_EQ(reply->target_runtime_id(), "rt-b");
  EXPECT_EQ(reply->executed_on_node_id(), "n1");
  EXPECT_EQ(reply->elapsed_ms(), 40);
  // The dispatch leaves an audit entry as the newest one in the ring.
  const auto ring = hub.f.state().audit_ring.snapshot();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back().action, "federation.dispatch");
  EXPECT_EQ(ring.back().outcome, "accepted");
}

// Nobody reports, so once the request's 1000 ms limit passes the handler answers state 7 with a
// timeout error. The header is still OK.
TEST(DispatchFederatedInvocation, NoReportInTimeAnswersTimedOut) {
  Hub hub;
  auto reply = call_unary(hub.f.ctx, handle_dispatch_federated_invocation,
                          dispatch_request("rt-a", hub.fed_a, "n1"));
  EXPECT_EQ(reply.header().status(), "OK");
  EXPECT_EQ(reply.state(), 7);
  EXPECT_EQ(reply.error().code(), "QUOR_FEDERATION_TIMEOUT");
  auto record = hub.fed().invocations.get(reply.federated_invocation_id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, kFederatedTimedOut);
  // The timed-out invocation has also left rt-a's in-flight set.
  EXPECT_TRUE(hub.fed().in_flight.get("rt-a")->empty());
}

}  // namespace
}  // namespace quor::runtime::federation
