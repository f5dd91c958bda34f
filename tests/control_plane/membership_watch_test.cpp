/*
 * Tests the membership watch stream. Each test opens a watch through run_watch, publishes
 * membership events once the watch has subscribed, and checks what reached the sink and how the
 * call ended. The tests cover filtering by tenant and event type, refusal without a usable tenant,
 * a watcher that falls behind the broadcast buffer, and a channel that closes. The subscription
 * must be gone once the call ends.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quor/v1/control.pb.h"
#include "runtime/publish.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::CollectingSink;
using quor::testing::put_node;
using quor::testing::run_watch;
using quor::testing::StateFixture;
using Event = v1::WatchMembershipResponse;

// An empty tenant leaves the envelope unset, so the request has no envelope at all. A blank tenant
// such as "  " still builds an envelope with that text. An empty types list puts no event_types on
// the request.
v1::WatchMembershipRequest watch_request(const std::string& tenant,
                                         std::vector<std::string> types = {}) {
  v1::WatchMembershipRequest r;
  if (!tenant.empty()) *r.mutable_envelope() = quor::testing::envelope(tenant);
  for (auto& t : types) r.add_event_types(t);
  return r;
}

// Binds run_watch to the membership channel and the handler. The stream is ended by cancellation
// once the sink holds `expected` items, or once `last` accepts the newest item.
runtime::Status watch(StateFixture& f, CollectingSink<Event>& sink,
                      const v1::WatchMembershipRequest& request, std::function<void()> publish,
                      std::size_t expected, std::function<bool(const Event&)> last = nullptr) {
  return run_watch<Event>(
      *f.state().membership_tx, sink,
      [&](OperationContext& call, CollectingSink<Event>& s) {
        return handle_watch_membership(f.ctx, request, call, s);
      },
      std::move(publish), expected, std::move(last));
}

TEST(WatchMembership, DeliversOnlyTheCallersEventsOfTheChosenTypes) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "acme-node", .tenant = "acme"});
  CollectingSink<Event> sink;
  const auto status = watch(
      f, sink, watch_request("acme", {"node.joined", "node.removed"}),
      [&] {
        // Of the six events, three should pass: "a1" (acme, chosen type), "acme-node" (tenant
        // taken from its record) and "gone" (tenant given on the event). "g1" belongs to globex,
        // "node.healthy" is not a chosen type, and "unknown" has neither a tenant nor a record.
        publish_membership_event(f.ctx, "node.joined", "a1", 2, 2, "", "acme", 1);
        publish_membership_event(f.ctx, "node.joined", "g1", 2, 2, "", "globex", 2);
        publish_membership_event(f.ctx, "node.healthy", "a1", 3, 3, "", "acme", 3);
        // No tenant with the event: the node's record tells.
        publish_membership_event(f.ctx, "node.removed", "acme-node", 7, 0, "", "", 4);
        publish_membership_event(f.ctx, "node.removed", "unknown", 7, 0, "", "", 5);
        // A removal whose record is gone still reaches its tenant through the event's tenant.
        publish_membership_event(f.ctx, "node.removed", "gone", 7, 0, "heartbeat_timeout", "acme",
                                 6);
      },
      3);
  // CANCELLED, not OK, because run_watch ends the call itself once three items have arrived; the
  // watch does not finish on its own.
  EXPECT_EQ(status.code, runtime::StatusCode::CANCELLED);
  ASSERT_EQ(sink.items.size(), 3u);
  EXPECT_EQ(sink.items[0].node_id(), "a1");
  EXPECT_EQ(sink.items[1].node_id(), "acme-node");
  EXPECT_EQ(sink.items[2].node_id(), "gone");
  EXPECT_EQ(sink.items[2].reason(), "heartbeat_timeout");
  // The subscription is gone with the call.
  EXPECT_EQ(st.membership_tx->receiver_count(), 0u);
}

TEST(WatchMembership, WithoutTenantNoStreamOpens) {
  StateFixture f;
  for (const char* tenant : {"", "  ", "a:b"}) {
    CollectingSink<Event> sink;
    const auto status = watch(
        f, sink, watch_request(tenant), [] {}, 0);
    EXPECT_EQ(status.code, runtime::StatusCode::UNAUTHENTICATED) << tenant;
    EXPECT_EQ(status.message, "tenant_id is required in envelope");
    EXPECT_EQ(f.state().membership_tx->receiver_count(), 0u);
  }
}

TEST(WatchMembership, ASlowWatcherSkipsWhatWasOverwrittenAndGoesOn) {
  StateFixture f;
  const std::size_t capacity = f.state().membership_tx->capacity();
  const std::size_t published = capacity + 10;
  const std::string last_id = "n" + std::to_string(published - 1);
  CollectingSink<Event> sink;
  // `expected` is 0 here, so only the `last` predicate decides when to stop: on the final id that
  // was published.
  watch(
      f, sink, watch_request("acme"),
      [&] {
        // Published before the watcher reads anything: the oldest are overwritten.
        for (std::size_t i = 0; i < published; ++i) {
          publish_membership_event(f.ctx, "node.joined", "n" + std::to_string(i), 2, 2, "", "acme",
                                   static_cast<std::int64_t>(i));
        }
      },
      0, [&](const Event& e) { return e.node_id() == last_id; });
  ASSERT_FALSE(sink.items.empty());
  EXPECT_EQ(sink.items.back().node_id(), last_id);
  // With capacity+10 published before any read, at least the newest `capacity` events survive and
  // at least one of the oldest is lost. The timestamp check that follows shows the survivors
  // arrive in order with no repeats.
  EXPECT_LT(sink.items.size(), published);
  EXPECT_GE(sink.items.size(), capacity);
  for (std::size_t i = 1; i < sink.items.size(); ++i) {
    EXPECT_LT(sink.items[i - 1].timestamp_unix_ms(), sink.items[i].timestamp_unix_ms());
  }
}

TEST(WatchMembership, EndsNormallyWhenTheChannelCloses) {
  StateFixture f;
  CollectingSink<Event> sink;
  const auto status = watch(
      f, sink, watch_request("acme"), [&] { f.state().membership_tx->close(); }, 1);
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(sink.items.empty());
}

}  // namespace
}  // namespace quor::runtime::control_plane
