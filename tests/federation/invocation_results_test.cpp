/*
 * Tests who may report the result of a federated invocation, and where dispatch watches forward
 * invocations. Each report case builds a fresh hub with rt-a owning node a1 and rt-b owning b1. It
 * dispatches fedinv-1 to a1 so that rt-a owns it, lets an optional hook alter the hub, and sends
 * one report. It then checks the reply status, acceptance, the record's state and rt-a's in-flight
 * set. The watch tests cover refused watch requests, and which watch receives each invocation
 * offered on the dispatch channel.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "federation/federation_fixture.h"
#include "services/hub_link/federated_dispatch.h"
#include "support/watches.h"

namespace quor::runtime::federation {
namespace {

using quor::testing::call_outcome;
using quor::testing::call_unary;
using quor::testing::CollectingSink;
using quor::testing::fed_node;
using quor::testing::hub_config;
using quor::testing::join;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// The tenant parameter lets the watch test offer an invocation for another tenant on the same
// node.
v1::FederatedInvocation result_invocation_to(const std::string& id, const std::string& node,
                                             const std::string& tenant = "acme") {
  v1::FederatedInvocation inv;
  inv.set_federated_invocation_id(id);
  inv.set_target_node_id(node);
  inv.set_tenant_id(tenant);
  return inv;
}

// record_state 1 is what the record holds when the report changed nothing. Owner reports of 7
// (time-out) or 8 (cancel) fail as invalid and leave it at 1. A non-final state from the owner
// fails the call and moves the record to 6, but from another member it changes nothing. Reports
// from the wrong member or tenant, or for a missing record, answer OK with accepted false.
TEST(ReportInvocationResult, WhoseReportIsTaken) {
  struct Case {
    const char* name;
    // Runs before the report; may change the hub.
    std::function<void(StateFixture&)> before;
    std::string tenant;
    std::string id;
    std::string reporter;
    std::int32_t state;
    const char* status;
    bool accepted;
    std::uint32_t record_state;
  };
  const std::vector<Case> cases = {
      {"the owner, completed", nullptr, "acme", "fedinv-1", "rt-a", 5, "OK", true, 5},
      {"the owner, blanks trimmed", nullptr, "acme", " fedinv-1 ", " rt-a ", 6, "OK", true, 6},
      {"the owner claiming a time-out", nullptr, "acme", "fedinv-1", "rt-a", 7,
       "QUOR_INVALID_ARGUMENT", false, 1},
      {"the owner claiming a cancel", nullptr, "acme", "fedinv-1", "rt-a", 8,
       "QUOR_INVALID_ARGUMENT", false, 1},
      {"another member", nullptr, "acme", "fedinv-1", "rt-b", 5, "OK", false, 1},
      {"another tenant", nullptr, "globex", "fedinv-1", "rt-a", 5, "OK", false, 1},
      {"no such record", nullptr, "acme", "fedinv-9", "rt-a", 5, "OK", false, 1},
      {"no tenant", nullptr, "", "fedinv-1", "rt-a", 5, "QUOR_UNAUTHENTICATED", false, 1},
      {"a state that is not final fails the call", nullptr, "acme", "fedinv-1", "rt-a", 4,
       "QUOR_INVALID_ARGUMENT", false, 6},
      {"a state that is not final from another member", nullptr, "acme", "fedinv-1", "rt-b", 3,
       "QUOR_INVALID_ARGUMENT", false, 1},
      {"a record without an owner",
       [](StateFixture& f) {
         // With the owner cleared, no reporter matches, not even one that sends an empty runtime
         // id.
         f.state().federation->invocations.with_entry(
             "fedinv-1", [](FederatedInvocationRecord* r) { r->owner_runtime_id.clear(); });
       },
       "acme", "fedinv-1", "", 5, "OK", false, 1},
      {"the owner after leaving and joining again",
       [](StateFixture& f) {
         // Moving rt-a to another federation id makes its membership differ from the one recorded
         // at dispatch, so its report is not taken.
         f.state().federation->members.with_entry(
             "rt-a", [](FederationMember* m) { m->federation_id = "fed-later"; });
       },
       "acme", "fedinv-1", "rt-a", 5, "OK", false, 1},
  };
  for (const auto& c : cases) {
    StateFixture f(hub_config());
    join(f, "rt-a", {{fed_node("a1")}, {}});
    join(f, "rt-b", {{fed_node("b1")}, {}});
    hub_link::dispatch_to_owner_runtime(f.ctx, result_invocation_to("fedinv-1", "a1"));
    if (c.before) c.before(f);
    // An empty tenant sends the request with no envelope at all.
    auto request = c.tenant.empty()
                       ? v1::FederatedInvocationResultRequest()
                       : with_envelope(v1::FederatedInvocationResultRequest(), c.tenant);
    request.set_federated_invocation_id(c.id);
    request.set_runtime_id(c.reporter);
    request.set_state(c.state);
    request.set_completed_at_unix_ms(quor::testing::kFedNow + 5);
    request.set_result_bytes("out");
    auto reply = call_unary(f.ctx, handle_report_invocation_result, request);
    EXPECT_EQ(reply.header().status(), c.status) << c.name;
    EXPECT_EQ(reply.accepted(), c.accepted) << c.name;
    // An error is present exactly when the status is not OK. Refusals that answer OK carry no
    // error.
    EXPECT_EQ(reply.has_error(), std::string(c.status) != "OK") << c.name;
    const auto record = f.state().federation->invocations.get("fedinv-1");
    EXPECT_EQ(record->state, c.record_state) << c.name;
    // The invocation is out of the owner's in-flight set exactly when it was answered.
    EXPECT_EQ(f.state().federation->in_flight.get("rt-a")->contains("fedinv-1"),
              c.record_state == 1)
        << c.name;
  }
}

// The caller of the dispatch gets the reason a non-final report failed.
TEST(ReportInvocationResult, ANotFinalStateNamesTheFailureForTheCaller) {
  StateFixture f(hub_config());
  join(f, "rt-a", {{fed_node("a1")}, {}});
  hub_link::dispatch_to_owner_runtime(f.ctx, result_invocation_to("fedinv-1", "a1"));
  auto request = with_envelope(v1::FederatedInvocationResultRequest(), "acme");
  request.set_federated_invocation_id("fedinv-1");
  request.set_runtime_id("rt-a");
  request.set_state(4);
  auto reply = call_unary(f.ctx, handle_report_invocation_result, request);
  EXPECT_EQ(reply.error().message(), "only terminal states accepted");
  const auto record = f.state().federation->invocations.get("fedinv-1");
  EXPECT_EQ(record->execution_error->code(), "QUOR_INVALID_ARGUMENT");
  // This request sets no completion time, so completed_at comes from the hub's clock, kFedNow.
  EXPECT_EQ(record->completed_at_unix_ms, quor::testing::kFedNow);
}

// A missing envelope, a blank runtime id, ids with stray blanks and a foreign tenant are each
// refused with their own status and message.
TEST(WatchFederatedInvocations, RefusedWatches) {
  StateFixture f(hub_config());
  const std::string fed_a = join(f, "rt-a").federation_id();
  struct Case {
    std::string tenant, runtime_id, federation_id;
    StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "rt-a", fed_a, StatusCode::UNAUTHENTICATED, "tenant_id is required in envelope"},
      {"acme", "  ", fed_a, StatusCode::NOT_FOUND, "federation member not found"},
      {"acme", " rt-a", fed_a + " ", StatusCode::PERMISSION_DENIED,
       "federation watch request does not match active membership"},
      {"globex", "rt-a", fed_a, StatusCode::PERMISSION_DENIED,
       "federation watch request does not match active membership"},
  };
  for (const auto& c : cases) {
    v1::WatchFederatedInvocationsRequest request;
    if (!c.tenant.empty()) request = with_envelope(request, c.tenant);
    request.set_runtime_id(c.runtime_id);
    request.set_federation_id(c.federation_id);
    CollectingSink<v1::FederatedInvocation> sink;
    OperationContext call;
    const Status status =
        quor::testing::run_coro(handle_watch_federated_invocations(f.ctx, request, call, sink), 1);
    EXPECT_EQ(status.code, c.code) << c.runtime_id;
    EXPECT_EQ(status.message, c.message) << c.runtime_id;
  }
}

// older and newer both watch rt-a, newer with blanks around the id, and other watches rt-b. rt-a's
// invocations must reach only the newest rt-a watch. The globex one and the one aimed at an
// unknown node must reach nobody.
TEST(WatchFederatedInvocations, ForwardsToTheOwnersNewestWatchOnly) {
  StateFixture f(hub_config());
  auto& fed = *f.state().federation;
  const std::string fed_a = join(f, "rt-a", {{fed_node("a1")}, {}}).federation_id();
  const std::string fed_b = join(f, "rt-b", {{fed_node("b1")}, {}}).federation_id();

  asio::io_context io;
  struct Watch {
    std::string runtime_id, federation_id;
    OperationContext call;
    CollectingSink<v1::FederatedInvocation> sink;
  };
  Watch older, newer, other;
  older.runtime_id = "rt-a";
  newer.runtime_id = " rt-a ";
  other.runtime_id = "rt-b";
  older.federation_id = newer.federation_id = fed_a;
  other.federation_id = fed_b;
  int ended = 0;
  for (Watch* w : {&older, &newer, &other}) {
    auto request = with_envelope(v1::WatchFederatedInvocationsRequest(), "acme");
    request.set_runtime_id(w->runtime_id);
    request.set_federation_id(w->federation_id);
    // The completion handler counts ended watches, so the test can tell that all three handlers
    // finished after cancellation.
    asio::co_spawn(io, handle_watch_federated_invocations(f.ctx, request, w->call, w->sink),
                   [&ended](std::exception_ptr, Status) { ++ended; });
    // One at a time, so that the newer watch really subscribes last.
    for (int i = 0; i < 100 && io.poll_one() > 0; ++i) {
    }
  }
  // All three watches are subscribed, including the older one that receives nothing.
  ASSERT_EQ(fed.dispatch.receiver_count(), 3u);
  fed.dispatch.send(result_invocation_to("before", "nowhere"));
  fed.dispatch.send(result_invocation_to("a-1", "a1"));
  fed.dispatch.send(result_invocation_to("b-1", "b1"));
  fed.dispatch.send(result_invocation_to("a-other-tenant", "a1", "globex"));
  fed.dispatch.send(result_invocation_to("a-2", "a1"));
  // Polls until the expected items have arrived, bounded at 10000 steps. The poll() after it runs
  // any handlers still ready, so a wrongly forwarded item would show up.
  for (int i = 0; i < 10000 && (newer.sink.items.size() < 2 || other.sink.items.empty()); ++i) {
    io.poll_one();
  }
  io.poll();
  // Cancelling each call's done ends its watch handler, and run() returns once all three have
  // completed.
  for (Watch* w : {&older, &newer, &other}) w->call.done.cancel();
  io.run();
  EXPECT_EQ(ended, 3);

  auto ids = [](const Watch& w) {
    std::vector<std::string> out;
    for (const auto& inv : w.sink.items) out.push_back(inv.federated_invocation_id());
    return out;
  };
  EXPECT_TRUE(ids(older).empty());
  EXPECT_EQ(ids(newer), (std::vector<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(ids(other), (std::vector<std::string>{"b-1"}));
}

}  // namespace
}  // namespace quor::runtime::federation
