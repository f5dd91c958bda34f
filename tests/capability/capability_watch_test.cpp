// WatchCapabilityEvents: which events reach a watcher (its tenant's registered nodes, its
// filters), a watcher that fell behind, the refusals when the watch opens, and the stream item.

#include "services/capability/capability_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "services/capability/capability_events.h"
#include "support/coro.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::testing {
namespace {

using runtime::Status;
using runtime::StatusCode;
using runtime::capability::capability_events_stream_poll;
using runtime::capability::CapabilityEvent;
using runtime::capability::CapabilityEventStream;
using runtime::capability::handle_watch_capability_events;
using Channel = runtime::sync::Broadcast<CapabilityEvent>;
using Item = v1::WatchCapabilityEventsResponse;

// Every event from here is "ability.activated"; tests that need to tell events of one node and
// ability apart pass a distinct version, as the ring test does with the send index.
CapabilityEvent event_on(const std::string& node, const std::string& ability,
                         const std::string& version = "1.0.0") {
  CapabilityEvent e;
  e.event_type = "ability.activated";
  e.node_id = node;
  e.ability_name = ability;
  e.version = version;
  return e;
}

// Polls until capability_events_stream_poll yields an empty result, which these tests reach by
// closing the channel after every send; events the stream filters out never reach the vector.
asio::awaitable<std::vector<CapabilityEvent>> poll_until_closed(CapabilityEventStream& stream) {
  std::vector<CapabilityEvent> out;
  while (auto next = co_await capability_events_stream_poll(stream)) out.push_back(*next);
  co_return out;
}

// Reduces each event to "node/ability" so the expected deliveries can be written as a short list
// in delivery order.
std::vector<std::string> where(const std::vector<CapabilityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.node_id + "/" + e.ability_name);
  return out;
}

// SetUp registers a1 and a2 under acme and b1 under globex; every stream and request here watches
// as acme, so b1 serves as the other tenant's node.
class CapabilityWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    put_node(st(), {.id = "a1", .tenant = "acme"});
    put_node(st(), {.id = "a2", .tenant = "acme"});
    put_node(st(), {.id = "b1", .tenant = "globex"});
  }
  runtime::RuntimeState& st() { return f_.state(); }

  // The subscription is taken when the stream is built, so only events sent after this call reach
  // it; empty filters match any node or ability, and the state is passed so each event's node can
  // be looked up.
  CapabilityEventStream stream(Channel& channel, std::string node_filter = "",
                               std::string ability_filter = "") {
    return {"acme", std::move(node_filter), std::move(ability_filter), f_.ctx.state,
            channel.subscribe()};
  }

  // Runs the watch handler for acme's request while `publish` runs, until `expected` items came.
  std::pair<Status, std::vector<Item>> watch(v1::WatchCapabilityEventsRequest request,
                                             const std::function<void()>& publish,
                                             std::size_t expected) {
    CollectingSink<Item> sink;
    auto open = [&](runtime::OperationContext& call, CollectingSink<Item>& s) {
      return handle_watch_capability_events(f_.ctx, request, call, s);
    };
    // Unlike stream(), this uses the state's own event channel, the one publish_capability_event
    // sends on, so events published inside `publish` reach the handler.
    Status status = run_watch<Item>(*st().capability->events, sink, open, publish, expected);
    return {status, sink.items};
  }

  StateFixture f_;
};

TEST_F(CapabilityWatch, DeliversOnlyTheTenantsRegisteredNodesThroughItsFilters) {
  // Of these six events, b1 belongs to globex and neither "" nor "ghost" is a registered node, so
  // with no filters only a1/cam, a2/mic and a1/mic reach acme, in the order sent.
  const std::vector<CapabilityEvent> published = {event_on("a1", "cam"),    event_on("a2", "mic"),
                                                  event_on("b1", "cam"),    event_on("", "cam"),
                                                  event_on("ghost", "cam"), event_on("a1", "mic")};
  struct Case {
    std::string node_filter, ability_filter;
    std::vector<std::string> delivered;
  };
  // Filtering on the other tenant's b1 or on the unknown "ghost" gives an empty delivery at the
  // stream level, not an error.
  const std::vector<Case> cases = {
      {"", "", {"a1/cam", "a2/mic", "a1/mic"}},
      {"a1", "", {"a1/cam", "a1/mic"}},
      {"", "cam", {"a1/cam"}},
      {"a1", "mic", {"a1/mic"}},
      {"ghost", "", {}},
      {"b1", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_filter + "|" + c.ability_filter);
    // A fresh channel of capacity 16 for each case keeps one case's events out of the next, and
    // closing it after the sends lets poll_until_closed finish.
    Channel channel(16);
    auto s = stream(channel, c.node_filter, c.ability_filter);
    for (const auto& e : published) channel.send(e);
    channel.close();
    EXPECT_EQ(where(run_coro(poll_until_closed(s), 1)), c.delivered);
  }
}

// Ownership is decided when the stream takes the event, not when it was sent: a1 is gone and a2
// now belongs to globex, so only a3, registered after its event was sent, is delivered.
TEST_F(CapabilityWatch, OwnerIsTheNodesRegistrationWhenTheEventIsTaken) {
  Channel channel(16);
  auto s = stream(channel);
  channel.send(event_on("a1", "cam"));
  channel.send(event_on("a2", "cam"));
  channel.send(event_on("a3", "cam"));
  // After publication: a1 leaves, a2 now belongs to globex, a3 registers under acme.
  st().control_plane->nodes.erase("a1");
  put_node(st(), {.id = "a2", .tenant = "globex"});
  put_node(st(), {.id = "a3", .tenant = "acme"});
  channel.close();
  EXPECT_EQ(where(run_coro(poll_until_closed(s), 1)), std::vector<std::string>{"a3/cam"});
}

// The state's channel holds kCapabilityEventCapacity events, and sending 5000 before any read
// overruns it; the watcher resumes at the oldest event still held, so delivered[i] has version
// 5000 - capacity + i and the last one is "4999".
TEST_F(CapabilityWatch, WatcherBehindTheRingGoesOnWithTheOldestHeldEvent) {
  Channel& channel = *st().capability->events;
  auto s = stream(channel);
  const int published = 5000;
  for (int i = 0; i < published; ++i) channel.send(event_on("a1", "cam", std::to_string(i)));
  channel.close();
  const auto delivered = run_coro(poll_until_closed(s), 1);
  ASSERT_EQ(delivered.size(), runtime::capability::kCapabilityEventCapacity);
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    ASSERT_EQ(delivered[i].version,
              std::to_string(published - runtime::capability::kCapabilityEventCapacity + i));
  }
}

// These checks run when the watch opens, before any event: a request with no envelope and one with
// the invalid tenant "ac me" get the same UNAUTHENTICATED message, while a node filter naming
// globex's b1 gets PERMISSION_DENIED. In every case no item arrives.
TEST_F(CapabilityWatch, OpeningRefusals) {
  struct Case {
    std::string name;
    v1::WatchCapabilityEventsRequest request;
    StatusCode code;
    std::string message;
  };
  v1::WatchCapabilityEventsRequest no_envelope;
  v1::WatchCapabilityEventsRequest bad_tenant = with_envelope(no_envelope, "ac me");
  v1::WatchCapabilityEventsRequest foreign_node = with_envelope(no_envelope, "acme");
  foreign_node.set_node_id("b1");
  const std::vector<Case> cases = {
      {"no envelope", no_envelope, StatusCode::UNAUTHENTICATED,
       "tenant_id is required in envelope"},
      {"invalid tenant", bad_tenant, StatusCode::UNAUTHENTICATED,
       "tenant_id is required in envelope"},
      {"another tenant's node", foreign_node, StatusCode::PERMISSION_DENIED,
       "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, items] = watch(
        c.request, [] {}, 1);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(items.empty());
  }
}

// This event is published while no watcher is subscribed, so it is lost and the single item
// received below comes from the publish inside `watch`.
TEST_F(CapabilityWatch, StreamsEachFieldOfEventsPublishedAfterItOpened) {
  // Nobody watches yet: dropped.
  runtime::capability::publish_capability_event(f_.ctx, event_on("a1", "cam"), 1);
  auto request = with_envelope(v1::WatchCapabilityEventsRequest{}, "acme");
  request.set_node_id("a1");
  CapabilityEvent full;
  full.event_type = "ability.rolled_back";
  full.node_id = "a1";
  full.ability_name = "cam";
  full.version = "1.2.0";
  full.state = runtime::kInstallRolledBack;
  full.previous_state = runtime::kInstallActivated;
  full.detail = R"({"ability_name":"cam"})";
  full.install_id = "install-1";
  const auto [status, items] = watch(
      request,
      [&] { runtime::capability::publish_capability_event(f_.ctx, full, 1'700'000'000'123); }, 1);
  // The watch ends with CANCELLED, not OK, once its one expected item has arrived.
  EXPECT_EQ(status.code, StatusCode::CANCELLED);
  ASSERT_EQ(items.size(), 1u);
  const Item& item = items[0];
  EXPECT_EQ(item.event_id().rfind("cap_evt-", 0), 0u);
  EXPECT_EQ(item.event_type(), "ability.rolled_back");
  EXPECT_EQ(item.node_id(), "a1");
  EXPECT_EQ(item.ability_name(), "cam");
  EXPECT_EQ(item.version(), "1.2.0");
  // state and previous_state arrive as the numbers 8 and 6 for kInstallRolledBack and
  // kInstallActivated, and timestamp_unix_ms is the value passed to publish_capability_event, not
  // the fixture clock.
  EXPECT_EQ(item.state(), 8);
  EXPECT_EQ(item.detail(), R"({"ability_name":"cam"})");
  EXPECT_EQ(item.timestamp_unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(item.install_id(), "install-1");
  EXPECT_EQ(item.previous_state(), 6);
}

// A node filter naming a node that is not registered yet does not refuse the watch; once "later"
// registers under acme, the a1 event is filtered out and the "later" event is the single item.
TEST_F(CapabilityWatch, UnknownNodeFilterOpensAndDeliversOnceTheNodeRegisters) {
  auto request = with_envelope(v1::WatchCapabilityEventsRequest{}, "acme");
  request.set_node_id("later");
  const auto [status, items] = watch(
      request,
      [&] {
        put_node(st(), {.id = "later", .tenant = "acme"});
        runtime::capability::publish_capability_event(f_.ctx, event_on("a1", "cam"), 1);
        runtime::capability::publish_capability_event(f_.ctx, event_on("later", "cam"), 2);
      },
      1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].node_id(), "later");
}

}  // namespace
}  // namespace quor::testing
