/*
 * Tests the node query handlers. ListNodes is checked for its filters, its limit, and how
 * federated entries are merged after local ones. GetNode is checked for looking up local then
 * federated nodes under tenant scope. ResolveNode is checked for choosing among the caller's nodes
 * by ability and trust. Each test fills the fixture's node table and federation table directly,
 * then calls the handler through call_unary. Errors arrive as an error field inside the reply, not
 * as a call status.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/federation/federation_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::node_descriptor;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Stores a federated entry in the federation table, keyed by the node's id. insert_or_assign means
// a second entry with the same id replaces the first. An empty runtime_id or label is stored as
// given.
void put_federated(RuntimeState& st, v1::NodeDescriptor n, const std::string& runtime_id,
                   const std::string& label = "") {
  v1::FederatedNodeEntry e;
  *e.mutable_node() = std::move(n);
  e.set_owner_runtime_id(runtime_id);
  e.set_owner_runtime_label(label);
  st.federation->federated_nodes.insert_or_assign(e.node().node_id(), e);
}

// Collects ids into a set so the comparisons ignore the order of the reply.
std::set<std::string> ids_of(const v1::ListNodesResponse& reply) {
  std::set<std::string> ids;
  for (const auto& n : reply.nodes()) ids.insert(n.node_id());
  return ids;
}

TEST(ListNodes, FiltersTable) {
  StateFixture f;
  auto& st = f.state();
  auto a = node_descriptor(
      {.id = "a", .tenant = "acme", .state = kNodeHealthy, .trust = 3, .owner = "alice"});
  a.set_device_group("kiosk");
  (*a.mutable_labels())["zone"] = "eu";
  (*a.mutable_labels())["rack"] = "7";
  auto b = node_descriptor({.id = "b", .tenant = "acme", .state = kNodeDrained, .trust = 4});
  (*b.mutable_labels())["zone"] = "us";
  put_node(st, a);
  put_node(st, b);
  put_node(st, {.id = "c", .tenant = "acme", .state = kNodeProbation, .trust = 2});
  put_node(st, {.id = "other", .tenant = "globex", .state = kNodeHealthy, .trust = 3});

  struct Case {
    const char* name;
    std::function<void(v1::ListNodesRequest&)> filter;
    std::set<std::string> expected;
  };
  // "other" belongs to globex and never appears in any case, because the request carries the acme
  // tenant. Each filter narrows within acme's three nodes.
  const Case cases[] = {
      {"no filter", [](auto&) {}, {"a", "b", "c"}},
      {"states",
       [](auto& r) {
         r.add_filter_states(kNodeDrained);
         // A raw state number is accepted alongside the named constant; together the two states
         // select b and c.
         r.add_filter_states(2);
       },
       {"b", "c"}},
      {"trust", [](auto& r) { r.add_filter_trust(3); }, {"a"}},
      {"owner", [](auto& r) { r.set_owner_id("alice"); }, {"a"}},
      {"device group", [](auto& r) { r.set_device_group("none"); }, {}},
      {"label match ignores extra labels",
       [](auto& r) { (*r.mutable_filter_labels())["zone"] = "eu"; },
       {"a"}},
      {"label value differs or labels missing",
       [](auto& r) { (*r.mutable_filter_labels())["zone"] = "ap"; },
       {}},
  };
  for (const auto& c : cases) {
    auto request = with_envelope(v1::ListNodesRequest{}, "acme");
    c.filter(request);
    EXPECT_EQ(ids_of(call_unary(f.ctx, handle_list_nodes, request)), c.expected) << c.name;
  }

  // With no envelope the handler still returns a reply, carrying an error code and no nodes, so
  // call_unary does not fail the test.
  auto unauthenticated = call_unary(f.ctx, handle_list_nodes, v1::ListNodesRequest{});
  EXPECT_EQ(unauthenticated.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_TRUE(unauthenticated.nodes().empty());
}

TEST(ListNodes, LimitStopsBeforeFederatedNodes) {
  StateFixture f;
  auto& st = f.state();
  for (const char* id : {"l1", "l2", "l3"})
    put_node(st, {.id = id, .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_federated(st,
                node_descriptor({.id = "f1", .tenant = "acme", .state = kNodeHealthy, .trust = 3}),
                "runtime-x");

  // Both 0 and a negative limit mean no cap: all three local nodes plus the one federated node
  // come back.
  for (const std::int32_t limit : {0, -1}) {
    auto request = with_envelope(v1::ListNodesRequest{}, "acme");
    request.set_limit(limit);
    EXPECT_EQ(call_unary(f.ctx, handle_list_nodes, request).nodes_size(), 4) << limit;
  }
  auto request = with_envelope(v1::ListNodesRequest{}, "acme");
  // A limit of 2 is used up by local nodes, so the federated "f1" never appears. Every returned id
  // starts with 'l'.
  request.set_limit(2);
  const auto reply = call_unary(f.ctx, handle_list_nodes, request);
  ASSERT_EQ(reply.nodes_size(), 2);
  for (const auto& n : reply.nodes()) EXPECT_EQ(n.node_id()[0], 'l');
}

TEST(ListNodes, FederatedNodesComeAfterLocalOnesAndAreShadowedOnlyByListedIds) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "shared", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_node(st, {.id = "filtered", .tenant = "acme", .state = kNodeDrained, .trust = 3});
  auto keeps_source =
      node_descriptor({.id = "remote", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  (*keeps_source.mutable_labels())["quor.federation.source"] = "member-said";
  put_federated(st, keeps_source, "", "east");
  put_federated(
      st, node_descriptor({.id = "shared", .tenant = "acme", .state = kNodeHealthy, .trust = 3}),
      "runtime-x");
  put_federated(
      st, node_descriptor({.id = "filtered", .tenant = "acme", .state = kNodeHealthy, .trust = 3}),
      "runtime-x");
  put_federated(
      st, node_descriptor({.id = "foreign", .tenant = "globex", .state = kNodeHealthy, .trust = 3}),
      "runtime-x");

  auto request = with_envelope(v1::ListNodesRequest{}, "acme");
  request.add_filter_states(kNodeHealthy);
  // Trace: local "shared" passes the healthy filter, and local "filtered" (drained) does not.
  // Federated "shared" is hidden by the listed local id. Federated "filtered" is kept, since its
  // local namesake was filtered out. "remote" is kept, and "foreign" is dropped as globex. That
  // gives three nodes.
  const auto reply = call_unary(f.ctx, handle_list_nodes, request);
  ASSERT_EQ(reply.nodes_size(), 3);
  EXPECT_EQ(reply.nodes(0).node_id(), "shared");
  // The local node comes back without any federation labels being added.
  EXPECT_TRUE(reply.nodes(0).labels().empty());
  std::map<std::string, v1::NodeDescriptor> federated;
  // Only the local node's position is asserted; the two federated ones are matched by id, not by
  // order.
  for (int i = 1; i < 3; ++i) federated[reply.nodes(i).node_id()] = reply.nodes(i);
  ASSERT_TRUE(federated.contains("filtered") && federated.contains("remote"));
  EXPECT_EQ(federated["filtered"].labels().at("quor.federation.source"), "federated");
  EXPECT_EQ(federated["filtered"].labels().at("quor.federation.runtime_id"), "runtime-x");
  const auto& remote = federated["remote"].labels();
  // A source label already on the entry is kept. With an empty owner runtime id no runtime_id
  // label is added, while the runtime label "east" is.
  EXPECT_EQ(remote.at("quor.federation.source"), "member-said");
  EXPECT_FALSE(remote.contains("quor.federation.runtime_id"));
  EXPECT_EQ(remote.at("quor.federation.runtime_label"), "east");
}

TEST(GetNode, LocalThenFederatedWithTenantScope) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "local", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  auto remote =
      node_descriptor({.id = "remote", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  (*remote.mutable_labels())["quor.federation.source"] = "member-said";
  put_federated(st, remote, "runtime-x");

  auto get = [&](const std::string& id, const std::string& tenant) {
    v1::GetNodeRequest r;
    r.set_node_id(id);
    if (!tenant.empty()) *r.mutable_envelope() = quor::testing::envelope(tenant);
    return call_unary(f.ctx, handle_get_node, r);
  };
  EXPECT_EQ(get("local", "acme").node().node_id(), "local");
  const auto federated = get("remote", "acme");
  // Unlike ListNodes, the source label set on the stored entry ("member-said") is replaced by
  // "federated" in GetNode's reply.
  EXPECT_EQ(federated.node().labels().at("quor.federation.source"), "federated");
  EXPECT_EQ(federated.node().labels().at("quor.federation.runtime_id"), "runtime-x");

  struct Case {
    const char* id;
    const char* tenant;
    const char* code;
  };
  // An existing node asked for under another tenant, or with no tenant, is refused for scope. The
  // unknown "ghost" gives not-found even without a tenant, so the lookup comes before the tenant
  // check.
  const Case refusals[] = {{"local", "globex", "QUOR_FORBIDDEN_TENANT_SCOPE"},
                           {"local", "", "QUOR_FORBIDDEN_TENANT_SCOPE"},
                           {"remote", "globex", "QUOR_FORBIDDEN_TENANT_SCOPE"},
                           {"ghost", "", "QUOR_NODE_NOT_FOUND"},
                           {"ghost", "acme", "QUOR_NODE_NOT_FOUND"}};
  for (const auto& c : refusals) {
    const auto reply = get(c.id, c.tenant);
    EXPECT_EQ(reply.error().code(), c.code) << c.id << "/" << c.tenant;
    EXPECT_FALSE(reply.has_node()) << c.id << "/" << c.tenant;
  }
}

TEST(ResolveNode, AsksPlacementForTheCallersNodes) {
  StateFixture f;
  auto& st = f.state();
  put_node(
      st,
      {.id = "good", .tenant = "acme", .state = kNodeHealthy, .trust = 3, .abilities = {"camera"}});
  put_node(st, {.id = "low",
                .tenant = "acme",
                .state = kNodeProbation,
                .trust = 2,
                .abilities = {"camera"}});
  put_node(st, {.id = "foreign",
                .tenant = "globex",
                .state = kNodeHealthy,
                .trust = 5,
                .abilities = {"camera"}});

  // Builds an acme request for a "camera" node with the given minimum trust, carrying the priority
  // in the envelope.
  auto resolve = [&](std::int32_t min_trust, std::int32_t priority) {
    v1::ResolveNodeRequest r;
    *r.mutable_envelope() = quor::testing::envelope("acme");
    r.mutable_envelope()->set_priority(priority);
    r.set_ability_name("camera");
    r.set_min_trust_level(min_trust);
    return call_unary(f.ctx, handle_resolve_node, r);
  };
  // Minimum 0 behaves as 2; priorities outside 1..5 use strategy 3.
  for (const std::int32_t priority : {0, 7, 3}) {
    const auto reply = resolve(0, priority);
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.node_id(), "good");
    EXPECT_EQ(reply.node().node_id(), "good");
    EXPECT_EQ(reply.reason(), "load=1.00,trust=0.60,affinity=0.90,latency=1.00,priority=3");
  }
  EXPECT_EQ(resolve(0, 1).reason(), "load=1.00,trust=0.60,affinity=0.90,latency=1.00,priority=1");

  // Minimum trust 4 excludes "good" (3) and "low" (2). "foreign" has trust 5 but belongs to
  // globex, so nothing matches. The error is marked retryable and the reply has no node.
  const auto none = resolve(4, 0);
  EXPECT_EQ(none.error().code(), "QUOR_NO_NODE_AVAILABLE");
  EXPECT_EQ(none.error().message(), "no node matched request");
  EXPECT_TRUE(none.error().retryable());
  EXPECT_TRUE(none.node_id().empty());
  EXPECT_FALSE(none.has_node());
  EXPECT_EQ(call_unary(f.ctx, handle_resolve_node, v1::ResolveNodeRequest{}).error().code(),
            "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::runtime::control_plane
