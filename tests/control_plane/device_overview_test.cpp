/*
 * Checks the two device overview handlers against nodes, installs, invocations and streams that
 * the fixture puts straight into runtime state. The single-node overview must list every install
 * of that node, copying its fields, and must read the node's resources from the live record each
 * time it is called. Refusals must return an error code with neither a node nor installs. The list
 * handler must return one overview per node of the caller's tenant, with counts for that node, and
 * must honour state, limit and owner filters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Installs here carry tags, functions and timestamps, so that a test sees them copied.
void put_listed_install(RuntimeState& st, const quor::testing::InstallSpec& spec) {
  auto install = quor::testing::install_record(spec);
  install.tags = {"t"};
  install.function_names = {"f"};
  install.installed_at_unix_ms = 11;
  // Only an activated install gets an activation time of 22, so the test sees a non-zero value for
  // i1 alone.
  install.activated_at_unix_ms = install.state == kInstallActivated ? 22 : 0;
  quor::testing::put_install(st, std::move(install));
}

// An empty tenant leaves the envelope unset, which lets the refusal table send a request that has
// no caller tenant at all.
v1::GetDeviceOverviewRequest overview_of(const std::string& id, const std::string& tenant) {
  v1::GetDeviceOverviewRequest r;
  r.set_node_id(id);
  if (!tenant.empty()) *r.mutable_envelope() = quor::testing::envelope(tenant);
  return r;
}

// The handler must gather every install whose node is n1, whatever the install's state, and carry
// each field over to the summary.
TEST(GetDeviceOverview, ListsEveryInstallOfTheNodeAndItsResources) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_listed_install(st, {.id = "i1",
                          .node = "n1",
                          .tenant = "acme",
                          .ability = "cam",
                          .version = "1.0.0",
                          .state = kInstallActivated});
  put_listed_install(st, {.id = "i2",
                          .node = "n1",
                          .tenant = "acme",
                          .ability = "cam",
                          .version = "2.0.0",
                          .state = 9});
  // i3 has the same tenant and ability but sits on n2, so it must not appear among n1's installs,
  // which leaves two.
  put_listed_install(st, {.id = "i3",
                          .node = "n2",
                          .tenant = "acme",
                          .ability = "cam",
                          .version = "1.0.0",
                          .state = kInstallActivated});

  auto reply = call_unary(f.ctx, handle_get_device_overview, overview_of("n1", "acme"));
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.node().node_id(), "n1");
  ASSERT_EQ(reply.installs_size(), 2);
  // Installs are keyed by id because the test does not rely on the order in which the handler
  // returns them.
  std::map<std::string, v1::CapabilityInstallSummary> by_id;
  for (const auto& c : reply.installs()) by_id[c.install_id()] = c;
  EXPECT_EQ(by_id["i2"].state(), 9);  // revoked installs are still listed
  EXPECT_EQ(by_id["i1"].version(), "1.0.0");
  EXPECT_EQ(by_id["i1"].tags(0), "t");
  EXPECT_EQ(by_id["i1"].function_names(0), "f");
  EXPECT_EQ(by_id["i1"].installed_at_unix_ms(), 11);
  EXPECT_EQ(by_id["i1"].activated_at_unix_ms(), 22);
  // The node was stored without resources, so the reply must report none, and the active call
  // count must read as zero.
  EXPECT_FALSE(reply.has_resources());
  EXPECT_EQ(reply.active_calls(), 0);

  // The record is changed in place and not re-registered, so the second reply proves the overview
  // reads resources afresh on each call.
  st.control_plane->nodes.with_entry("n1", [](NodeRecord* r) {
    r->node.mutable_resources()->set_active_calls(4);
    r->node.mutable_resources()->set_active_streams(2);
  });
  reply = call_unary(f.ctx, handle_get_device_overview, overview_of("n1", "acme"));
  EXPECT_TRUE(reply.has_resources());
  EXPECT_EQ(reply.active_calls(), 4);
  EXPECT_EQ(reply.active_streams(), 2);
}

// A failed lookup or a tenant check must return only an error code, with no node and no installs
// leaking into the reply.
TEST(GetDeviceOverview, Refusals) {
  StateFixture f;
  put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_listed_install(
      f.state(),
      {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam", .version = "1", .state = 5});
  struct Case {
    const char* id;
    const char* tenant;
    const char* code;
  };
  // A request with no envelope gets the tenant scope error here, not an unauthenticated one,
  // unlike the list handler at the end of the next test.
  const Case cases[] = {{"ghost", "acme", "QUOR_NODE_NOT_FOUND"},
                        {"n1", "globex", "QUOR_FORBIDDEN_TENANT_SCOPE"},
                        {"n1", "", "QUOR_FORBIDDEN_TENANT_SCOPE"}};
  for (const auto& c : cases) {
    const auto reply = call_unary(f.ctx, handle_get_device_overview, overview_of(c.id, c.tenant));
    EXPECT_EQ(reply.error().code(), c.code) << c.id << "/" << c.tenant;
    EXPECT_FALSE(reply.has_node());
    EXPECT_TRUE(reply.installs().empty());
  }
}

// n1 has two installs, one running and one completed invocation, and one open and one closed
// stream, so each count must pick out only the live item.
TEST(ListDeviceOverviews, CountsPerNodeAndFilters) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_node(st, {.id = "n2", .tenant = "acme", .state = kNodeDrained, .trust = 3});
  put_node(st, {.id = "x", .tenant = "globex", .state = kNodeHealthy, .trust = 3});
  put_listed_install(st, {.id = "i1",
                          .node = "n1",
                          .tenant = "acme",
                          .ability = "cam",
                          .version = "1.0.0",
                          .state = kInstallActivated});
  put_listed_install(st, {.id = "i2",
                          .node = "n1",
                          .tenant = "acme",
                          .ability = "cam",
                          .version = "2.0.0",
                          .state = 7});
  // These invocation records set only an id, a node and a state, so the running count can match
  // them by node id alone.
  InvocationRecord running;
  running.invocation_id = "inv-1";
  running.node_id = "n1";
  running.state = kInvocationRunning;
  st.invocation->invocations.insert_or_assign("inv-1", running);
  InvocationRecord done = running;
  done.invocation_id = "inv-2";
  done.state = kInvocationCompleted;
  st.invocation->invocations.insert_or_assign("inv-2", done);
  // s1 is open and s2 is closed, and only s1 may count toward open_streams.
  st.stream->streams.insert_or_assign("s1", {"acme", "n1", "open"});
  st.stream->streams.insert_or_assign("s2", {"acme", "n1", "closed"});

  // Every call builds an acme request, lets the caller adjust it, then runs the handler, so each
  // filter is tested on its own.
  auto list = [&](std::function<void(v1::ListDeviceOverviewsRequest&)> adjust) {
    auto r = with_envelope(v1::ListDeviceOverviewsRequest{}, "acme");
    adjust(r);
    return call_unary(f.ctx, handle_list_device_overviews, r);
  };
  auto all = list([](auto&) {});
  // Node x belongs to globex, so an acme caller sees only n1 and n2.
  ASSERT_EQ(all.overviews_size(), 2);
  for (const auto& o : all.overviews()) {
    if (o.node().node_id() != "n1") {
      EXPECT_EQ(o.total_installs(), 0);
      continue;
    }
    EXPECT_EQ(o.total_installs(), 2);
    // Of n1's two installs only i1 is activated, so one is active.
    EXPECT_EQ(o.active_installs(), 1);
    EXPECT_EQ(o.running_invocations(), 1);
    EXPECT_EQ(o.open_streams(), 1);
    // Each install adds its ability name, so two cam installs give cam twice, not a set of one
    // name.
    EXPECT_EQ(std::vector<std::string>(o.ability_names().begin(), o.ability_names().end()),
              (std::vector<std::string>{"cam", "cam"}));
  }
  // The state filter keeps only nodes in a listed state, and n2 is the only drained node.
  const auto drained = list([](auto& r) { r.add_filter_states(kNodeDrained); });
  ASSERT_EQ(drained.overviews_size(), 1);
  EXPECT_EQ(drained.overviews(0).node().node_id(), "n2");
  EXPECT_EQ(list([](auto& r) { r.set_limit(1); }).overviews_size(), 1);
  // No node has this owner, so the owner filter removes every overview.
  EXPECT_EQ(list([](auto& r) { r.set_owner_id("nobody"); }).overviews_size(), 0);
  // With no envelope the list handler refuses as unauthenticated and does not return an empty
  // list.
  EXPECT_EQ(call_unary(f.ctx, handle_list_device_overviews, v1::ListDeviceOverviewsRequest{})
                .error()
                .code(),
            "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::runtime::control_plane
