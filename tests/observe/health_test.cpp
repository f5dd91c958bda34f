/*
 * Tests health_reply, which builds the runtime's health answer from the shared state at a given
 * moment: an overall status, the uptime, a version and four components, each derived from a
 * different part of the state. reply_after fixes that moment as the state's start plus a chosen
 * uptime, so grace-period rules are tested without waiting.
 */
#include "services/observe/health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::observe {
namespace {

using quor::testing::put_node;
using std::chrono::milliseconds;

v1::HealthResponse reply_after(quor::testing::StateFixture& fixture, milliseconds uptime) {
  return health_reply(fixture.ctx, fixture.state().started_at + uptime);
}

TEST(HealthTest, StatusAndControlPlaneFollowNodesAndUptime) {
  struct Case {
    const char* name;
    std::vector<int> node_states;
    milliseconds uptime;
    const char* status;
    const char* control_plane;
  };
  // The uptime boundary is 30000 ms: with no node, 29999 ms is still initializing, while 30000 ms
  // turns both status and control plane degraded.
  const Case cases[] = {
      {"fresh runtime", {}, milliseconds(29'999), "initializing", "healthy"},
      {"no node after the grace", {}, milliseconds(30'000), "degraded", "degraded"},
      {"first node", {3}, milliseconds(30'000), "healthy", "healthy"},
      {"one quarantined among healthy", {3, 5, 3}, milliseconds(1'000), "healthy", "degraded"},
  };
  // Each case gets its own fixture, so nodes from one case never affect another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quor::testing::StateFixture fixture;
    for (std::size_t i = 0; i < c.node_states.size(); ++i) {
      put_node(fixture.state(), {.id = "node-" + std::to_string(i), .state = c.node_states[i]});
    }
    const auto reply = reply_after(fixture, c.uptime);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.components().at("control_plane"), c.control_plane);
    EXPECT_EQ(reply.uptime_ms(), static_cast<std::uint64_t>(c.uptime.count()));
    EXPECT_EQ(reply.version(), "0.41.5");
    EXPECT_EQ(reply.components().size(), 4u);
  }
}

TEST(HealthTest, InvocationComponentFollowsFreePermits) {
  struct Case {
    std::size_t taken;
    const char* expected;
  };
  // With 100 permits, taking all gives saturated, taking 95 gives pressured, and taking 90 or none
  // gives healthy.
  for (const Case c :
       {Case{100, "saturated"}, Case{95, "pressured"}, Case{90, "healthy"}, Case{0, "healthy"}}) {
    SCOPED_TRACE(c.taken);
    RuntimeConfig config;
    config.max_concurrent_invokes = 100;
    quor::testing::StateFixture fixture(config);
    // The permits are kept in `held` so that they stay taken while the reply is computed.
    std::vector<sync::AsyncSemaphore::Permit> held;
    for (std::size_t i = 0; i < c.taken; ++i) {
      held.push_back(*fixture.state().invocation->invoke_semaphore->try_acquire());
    }
    EXPECT_EQ(reply_after(fixture, milliseconds(0)).components().at("invocation"), c.expected);
  }
}

TEST(HealthTest, StreamComponentWantsAWatcherWhileStreamsExist) {
  quor::testing::StateFixture fixture;
  EXPECT_EQ(reply_after(fixture, milliseconds(0)).components().at("stream"), "healthy");
  // A stream with no one subscribed to stream events turns the stream component degraded.
  fixture.state().stream->streams.insert_or_assign("stream-1", StreamSession{});
  EXPECT_EQ(reply_after(fixture, milliseconds(0)).components().at("stream"), "degraded");
  // The subscription is kept in a variable so that it is still alive when the next reply is
  // computed.
  auto watcher = fixture.state().stream->stream_events_tx->subscribe();
  EXPECT_EQ(reply_after(fixture, milliseconds(0)).components().at("stream"), "healthy");
}

TEST(HealthTest, StorageIsDegradedWhenTheAuditLogIsOnButHasNoWriter) {
  // With wal_enabled set, the fixture's state reports storage degraded; with it cleared, storage
  // is healthy.
  RuntimeConfig with_wal;
  with_wal.wal_enabled = true;
  quor::testing::StateFixture enabled(with_wal);
  EXPECT_EQ(reply_after(enabled, milliseconds(0)).components().at("storage"), "degraded");

  RuntimeConfig without_wal;
  without_wal.wal_enabled = false;
  quor::testing::StateFixture disabled(without_wal);
  EXPECT_EQ(reply_after(disabled, milliseconds(0)).components().at("storage"), "healthy");
}

}  // namespace
}  // namespace quor::runtime::observe
