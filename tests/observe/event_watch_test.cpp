/*
 * Tests the event watch stream: audit appends publish events into the runtime's broadcast channel,
 * and handle_watch_events subscribes to it, filters by tenant, event-type pattern and node, and
 * writes matches to a collecting sink. watch_while drives each watch: it starts the handler, waits
 * until the channel's receiver count shows the subscription, runs the producer, then ends the call
 * and waits for the handler's status. The cases cover pattern matching, refusals when the call
 * opens, freeing the subscription when the call ends, and a slow watcher that loses the oldest
 * events instead of stalling the sender.
 */
#include "services/observe/event_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quor/v1/observe.pb.h"
#include "runtime/audit.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"
#include "support/coro.h"
#include "support/node_records.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::observe {
namespace {

using quor::testing::CollectingSink;
using quor::testing::put_node;
using quor::testing::run_coro;
using quor::testing::StateFixture;
using EventSink = CollectingSink<v1::WatchEventsResponse>;

v1::WatchEventsRequest watch_request(std::string tenant, std::vector<std::string> types = {},
                                     std::string node = {}) {
  v1::WatchEventsRequest r;
  r.mutable_envelope()->set_tenant_id(std::move(tenant));
  for (auto& t : types) r.add_event_types(std::move(t));
  r.set_node_id(std::move(node));
  return r;
}

// The completion handler writes `status` through a reference, so a WatchRun must outlive the
// handler; watch_while ensures this by waiting for the status before it returns.
struct WatchRun {
  std::optional<runtime::Status> status;
  EventSink sink;
  OperationContext call;
};

// Starts the watch, waits until it has subscribed, runs `produce`, then ends the call and waits
// for the watch to finish.
asio::awaitable<void> watch_while(const RuntimeContext& ctx, v1::WatchEventsRequest request,
                                  WatchRun& run, std::function<asio::awaitable<void>()> produce) {
  auto ex = co_await asio::this_coro::executor;
  // The receiver count taken before spawning lets the loop below notice the handler's own
  // subscription.
  const std::size_t before = ctx.state->event_tx->receiver_count();
  asio::co_spawn(ex, handle_watch_events(ctx, std::move(request), run.call, run.sink),
                 [&run](std::exception_ptr, runtime::Status s) { run.status = std::move(s); });
  // Events sent before the handler subscribes would never reach it, so producing waits until the
  // count rises; a set status means the handler already returned, as on a refusal.
  while (!run.status && ctx.state->event_tx->receiver_count() == before) {
    co_await asio::post(ex, asio::use_awaitable);
  }
  // The producer is skipped if the handler already finished, and cancelling the call's done token
  // is what makes a live watch return.
  if (!run.status) co_await produce();
  run.call.done.cancel();
  while (!run.status) co_await asio::post(ex, asio::use_awaitable);
}

// Each append is expected to reach watchers as an event whose type is the action prefixed with
// "audit.".
asio::awaitable<void> audit(const RuntimeContext& ctx, std::string tenant, std::string node,
                            std::string action) {
  co_await audit_append(ctx, "req-1", tenant, node, action, "success", "{}");
}

std::vector<std::string> types_of(const EventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.items) out.push_back(e.event_type());
  return out;
}

TEST(EventTypeMatches, PatternRules) {
  struct Case {
    std::vector<std::string> patterns;
    std::string type;
    bool match;
  };
  // An empty list or an empty pattern matches everything, and "*" matches all. A trailing ".*" is
  // a prefix match that also takes the bare prefix. Anything else must match exactly and
  // case-sensitively, and a list matches if any one pattern does.
  const std::vector<Case> cases = {
      {{}, "audit.node.drained", true},
      {{""}, "audit.node.drained", true},
      {{"*"}, "audit.invoke.completed", true},
      {{"audit.node.*"}, "audit.node.heartbeat", true},
      {{"audit.node.*"}, "audit.node.", true},
      {{"audit.node.*"}, "audit.invoke.completed", false},
      {{"audit.node.drained"}, "audit.node.drained", true},
      {{"audit.node.drained"}, "audit.node.drained2", false},
      {{"audit.Node.*"}, "audit.node.drained", false},
      {{"x", "audit.*"}, "audit.node.drained", true},
      {{"audit.node"}, "audit.node.drained", false},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<std::string> patterns(c.patterns.begin(), c.patterns.end());
    EXPECT_EQ(event_type_matches(patterns, c.type), c.match)
        << (c.patterns.empty() ? "<none>" : c.patterns[0]) << " vs " << c.type;
  }
}

TEST(WatchEvents, DeliversOnlyTheTenantsMatchingEventsAfterOpening) {
  StateFixture f;
  run_coro(audit(f.ctx, "acme", "n1", "node.registered"));  // before the watch: never delivered
  WatchRun run;
  run_coro(watch_while(f.ctx, watch_request("acme", {"audit.node.*"}), run,
                       [&]() -> asio::awaitable<void> {
                         co_await audit(f.ctx, "acme", "n1", "node.heartbeat");
                         // This event is dropped as another tenant's, and the next one by the
                         // audit.node.* pattern, leaving two deliveries.
                         co_await audit(f.ctx, "other", "n9", "node.drained");
                         co_await audit(f.ctx, "acme", "n1", "invoke.completed");
                         co_await audit(f.ctx, "acme", "n2", "node.drained");
                       }),
           1);
  ASSERT_TRUE(run.status->ok());
  EXPECT_EQ(types_of(run.sink),
            (std::vector<std::string>{"audit.node.heartbeat", "audit.node.drained"}));
  EXPECT_EQ(run.sink.items[1].node_id(), "n2");
  EXPECT_EQ(run.sink.items[1].tenant_id(), "acme");
}

TEST(WatchEvents, NodeFilterAcceptsAnUnregisteredNodeAndSeesItsEventsLater) {
  StateFixture f;
  WatchRun run;
  // The node filter names a node that does not exist yet, and the watch still opens.
  run_coro(watch_while(f.ctx, watch_request("acme", {}, "n-later"), run,
                       [&]() -> asio::awaitable<void> {
                         // Events of other nodes are filtered out, so only n-later's event, sent
                         // after its registration, arrives.
                         co_await audit(f.ctx, "acme", "n-other", "node.registered");
                         put_node(f.state(),
                                  {.id = "n-later", .tenant = "acme", .state = kNodeHealthy});
                         co_await audit(f.ctx, "acme", "n-later", "node.registered");
                       }),
           1);
  ASSERT_TRUE(run.status->ok());
  ASSERT_EQ(run.sink.items.size(), 1u);
  EXPECT_EQ(run.sink.items[0].node_id(), "n-later");
}

TEST(WatchEvents, RefusalsWhenTheCallOpens) {
  StateFixture f;
  put_node(f.state(), {.id = "foreign", .tenant = "other", .state = kNodeHealthy});
  struct Case {
    v1::WatchEventsRequest request;
    runtime::StatusCode code;
    std::string message;
  };
  v1::WatchEventsRequest no_envelope;
  // Missing, blank and colon-containing tenants all get the same unauthenticated message; a node
  // of another tenant is refused with PERMISSION_DENIED.
  const std::vector<Case> cases = {
      {no_envelope, runtime::StatusCode::UNAUTHENTICATED, "tenant_id is required in envelope"},
      {watch_request("  "), runtime::StatusCode::UNAUTHENTICATED,
       "tenant_id is required in envelope"},
      {watch_request("a:b"), runtime::StatusCode::UNAUTHENTICATED,
       "tenant_id is required in envelope"},
      {watch_request("acme", {}, "foreign"), runtime::StatusCode::PERMISSION_DENIED,
       "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    WatchRun run;
    const runtime::Status status =
        run_coro(handle_watch_events(f.ctx, c.request, run.call, run.sink), 1);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    // A refusal leaves no receiver behind on the channel.
    EXPECT_EQ(f.state().event_tx->receiver_count(), 0u);
  }
}

TEST(WatchEvents, EndingTheCallFreesTheSubscription) {
  StateFixture f;
  WatchRun run;
  run_coro(
      watch_while(f.ctx, watch_request("acme"), run, []() -> asio::awaitable<void> { co_return; }),
      1);
  EXPECT_TRUE(run.status->ok());
  // Ending the call drops the watch's receiver, bringing the count back to zero.
  EXPECT_EQ(f.state().event_tx->receiver_count(), 0u);
}

TEST(WatchEvents, ASlowWatcherLosesEventsWithoutHoldingUpThePublisher) {
  StateFixture f;
  auto& tx = *f.state().event_tx;
  // More events than the channel can hold while the watcher is stalled.
  const std::size_t flood = tx.capacity() + 500;
  sync::ShutdownToken client_reads;  // the slow client catches up once this is cancelled
  WatchRun run;
  // The sink blocks while writing "first" until the client is released, and ends the call once
  // "last" is written.
  run.sink.on_write = [&](const v1::WatchEventsResponse& e) -> asio::awaitable<void> {
    if (e.event_id() == "first") co_await client_reads.wait();
    if (e.event_id() == "last") run.call.done.cancel();
  };
  auto event = [](std::string id) {
    v1::WatchEventsResponse e;
    e.set_event_id(std::move(id));
    e.set_tenant_id("acme");
    e.set_event_type("audit.node.heartbeat");
    return e;
  };
  run_coro(watch_while(f.ctx, watch_request("acme"), run,
                       [&]() -> asio::awaitable<void> {
                         tx.send(event("first"));
                         // Let the watcher take "first" and stall in its write.
                         while (run.sink.items.empty()) co_await asio::post(asio::use_awaitable);
                         // The sends have no co_await between them, so the publisher never waits
                         // for the stalled watcher.
                         for (std::size_t i = 0; i < flood; ++i)
                           tx.send(event("e" + std::to_string(i)));
                         tx.send(event("last"));
                         client_reads.cancel();
                         while (!run.call.done.is_cancelled())
                           co_await asio::post(asio::use_awaitable);
                       }),
           1);
  ASSERT_TRUE(run.status->ok());
  EXPECT_EQ(run.sink.items.front().event_id(), "first");
  EXPECT_EQ(run.sink.items.back().event_id(), "last");
  EXPECT_LT(run.sink.items.size(), flood + 2);
  // After "first", the flood plus "last" makes flood + 1 sends, of which the channel keeps the
  // newest capacity. The watcher resumes at index flood + 1 - capacity, which is e501 for any
  // capacity, since flood is capacity + 500.
  EXPECT_EQ(run.sink.items[1].event_id(), "e" + std::to_string(flood + 1 - tx.capacity()));
}

}  // namespace
}  // namespace quor::runtime::observe
