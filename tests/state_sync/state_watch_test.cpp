/*
 * Tests handle_watch_state_changes, which streams state-change events for one tenant to a sink.
 * The local watch helper builds the request and hands it to run_watch together with the
 * state-change broadcast, a publish callback and an expected item count. It returns the status the
 * handler ended with. The tests cover how an event is attributed to a tenant, how categories
 * narrow delivery, and the refusal when no tenant is given.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quor/v1/state_sync.pb.h"
#include "runtime/publish.h"
#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/state_sync/state_sync.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/invocation_records.h"
#include "support/mission_records.h"
#include "support/node_records.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::state_sync {
namespace {

using quor::testing::CollectingSink;
using quor::testing::StateFixture;
using Change = v1::WatchStateChangesResponse;

// An empty tenant leaves the envelope out entirely, and expected is the number of delivered items
// the test anticipates.
runtime::Status watch(StateFixture& f, CollectingSink<Change>& sink, const std::string& tenant,
                      std::vector<std::string> categories, std::function<void()> publish,
                      std::size_t expected) {
  v1::WatchStateChangesRequest request;
  if (!tenant.empty()) *request.mutable_envelope() = quor::testing::envelope(tenant);
  for (auto& c : categories) request.add_categories(c);
  return quor::testing::run_watch<Change>(
      *f.state().state_changes_tx, sink,
      [&](OperationContext& call, CollectingSink<Change>& s) {
        return handle_watch_state_changes(f.ctx, request, call, s);
      },
      std::move(publish), expected);
}

TEST(WatchStateChanges, AttributesChangesToTenantsByMetadataThenByOwnership) {
  StateFixture f;
  auto& st = f.state();
  // Seeds one acme record in each of the node, install, invocation and mission registries, so that
  // events naming only a resource id can be traced to a tenant.
  quor::testing::put_node(st,
                          {.id = "acme-node", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  quor::testing::put_install(st, {.id = "acme-install",
                                  .node = "other-node",
                                  .tenant = "acme",
                                  .ability = "cam",
                                  .version = "1",
                                  .state = 5});
  quor::testing::put_invocation(st, {.id = "acme-inv",
                                     .request_id = "req-acme-inv",
                                     .tenant = "acme",
                                     .node = "n1",
                                     .function = "f",
                                     .state = kInvocationRunning});
  st.mission->missions.insert_or_assign("acme-mission",
                                        quor::testing::mission_record("acme-mission", "acme", 2));

  // Changes published before the call are never delivered.
  publish_state_change(f.ctx, "node", "early", "acme-node", "", {{"tenant_id", "acme"}});
  CollectingSink<Change> sink;
  const auto status = watch(
      f, sink, "acme", {},
      [&] {
        // The metadata decides, even against the node's owner.
        publish_state_change(f.ctx, "node", "1-dropped", "acme-node", "",
                             {{"tenant_id", "globex"}});
        // A tenant_id in the metadata attributes an event whatever its category, even an unknown
        // one. Without metadata, the resource id is looked up in the registry for the category.
        // For "ability" it is looked up both as an install id and as a node id.
        publish_state_change(f.ctx, "anything", "2-by-metadata", "x", "", {{"tenant_id", "acme"}});
        publish_state_change(f.ctx, "node", "3-by-node", "acme-node", "m", {});
        publish_state_change(f.ctx, "ability", "4-by-install", "acme-install", "", {});
        publish_state_change(f.ctx, "ability", "5-by-node-id", "acme-node", "", {});
        publish_state_change(f.ctx, "invocation", "6-by-invocation", "acme-inv", "", {});
        publish_state_change(f.ctx, "mission", "7-by-mission", "acme-mission", "", {});
        // An unknown resource id is dropped. So is an unknown category with no tenant in the
        // metadata, even when the id names an acme node.
        publish_state_change(f.ctx, "node", "8-dropped", "ghost", "", {});
        publish_state_change(f.ctx, "weather", "9-dropped", "acme-node", "", {});
        // "10-last" is the seventh delivered item, matching the expected count of 7.
        publish_state_change(f.ctx, "node", "10-last", "acme-node", "", {});
      },
      7);
  // The stream ends CANCELLED, and afterwards the broadcast has no receivers left, so the watch
  // released its subscription.
  EXPECT_EQ(status.code, runtime::StatusCode::CANCELLED);
  std::vector<std::string> actions;
  for (const auto& c : sink.items) actions.push_back(c.change_type());
  EXPECT_EQ(actions,
            (std::vector<std::string>{"2-by-metadata", "3-by-node", "4-by-install", "5-by-node-id",
                                      "6-by-invocation", "7-by-mission", "10-last"}));
  // Index 1 is "3-by-node": its summary and resource id pass through unchanged, and a live event
  // is not marked as replayed.
  EXPECT_EQ(sink.items[1].summary(), "m");
  EXPECT_EQ(sink.items[1].resource_id(), "acme-node");
  EXPECT_FALSE(sink.items[1].replayed());
  EXPECT_EQ(st.state_changes_tx->receiver_count(), 0u);
}

TEST(WatchStateChanges, CategoriesNarrowByKind) {
  StateFixture f;
  CollectingSink<Change> sink;
  watch(
      f, sink, "acme", {"node"},
      [&] {
        publish_state_change(f.ctx, "mission", "a", "m", "", {{"tenant_id", "acme"}});
        publish_state_change(f.ctx, "node", "b", "n", "", {{"tenant_id", "acme"}});
      },
      1);
  ASSERT_EQ(sink.items.size(), 1u);
  EXPECT_EQ(sink.items[0].change_type(), "b");
}

TEST(WatchStateChanges, WithoutTenantNoStreamOpens) {
  StateFixture f;
  CollectingSink<Change> sink;
  // With no envelope the handler refuses before any stream opens, so the publish callback does
  // nothing and no item is expected.
  const auto status = watch(
      f, sink, "", {}, [] {}, 0);
  EXPECT_EQ(status.code, runtime::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.message, "tenant_id is required in envelope");
}

}  // namespace
}  // namespace quor::runtime::state_sync
