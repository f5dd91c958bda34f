/*
 * Drives the hub's federation handlers through call_unary on a fresh StateFixture and checks each
 * reply's header status, error code and message together with what the registry and the audit ring
 * hold afterwards. Join and leave trim blanks around the runtime id, heartbeat around the
 * federation id, and the refusals shown carry a fixed message that does not say which check
 * failed. The fingerprint test pins the digest of an empty inventory.
 */
#include <gtest/gtest.h>

#include "federation/federation_fixture.h"
#include "services/federation/inventory_fingerprint.h"

namespace quor::runtime::federation {
namespace {

using quor::testing::call_unary;
using quor::testing::fed_ability;
using quor::testing::fed_node;
using quor::testing::heartbeat;
using quor::testing::hub_config;
using quor::testing::join;
using quor::testing::join_request;
using quor::testing::kFedNow;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

TEST(JoinFederation, TheJoinToken) {
  struct Case {
    const char* name;
    std::string configured;
    std::string presented;
    bool joins;
  };
  // A join needs a configured token; with none, both an empty and a non-empty token fail. The
  // presented token is compared after trimming blanks and must then match in length and in each
  // byte.
  const std::vector<Case> cases = {
      {"none configured refuses an empty token", "", "", false},
      {"none configured refuses any token", "", "anything", false},
      {"right token", "s3cret-join", "s3cret-join", true},
      {"right token inside blanks", "s3cret-join", "  s3cret-join\t", true},
      {"last byte differs", "s3cret-join", "s3cret-joiN", false},
      {"longer", "s3cret-join", "s3cret-join2", false},
      {"blank", "s3cret-join", "   ", false},
  };
  for (const auto& c : cases) {
    RuntimeConfig config;
    config.federation_join_token = c.configured;
    // Each case builds its own state, so an earlier successful join cannot turn a later case into
    // a rejoin.
    StateFixture f(config);
    auto reply =
        call_unary(f.ctx, handle_join_federation, join_request("rt-a", {}, "acme", c.presented));
    if (c.joins) {
      EXPECT_EQ(reply.header().status(), "OK") << c.name;
      EXPECT_FALSE(reply.has_error()) << c.name;
      EXPECT_EQ(reply.federation_id().rfind("fed-", 0), 0u) << c.name;
    } else {
      // A refusal puts the same code in the header and the error, gives a message that names no
      // reason, and leaves neither a member nor an audit record behind.
      EXPECT_EQ(reply.header().status(), "QUOR_FEDERATION_JOIN_TOKEN_INVALID") << c.name;
      EXPECT_EQ(reply.error().code(), "QUOR_FEDERATION_JOIN_TOKEN_INVALID") << c.name;
      EXPECT_EQ(reply.error().message(), "federation join failed") << c.name;
      EXPECT_TRUE(f.state().federation->members.empty()) << c.name;
      EXPECT_TRUE(f.state().audit_ring.snapshot().empty()) << c.name;
    }
  }
}

TEST(JoinFederation, RejoinKeepsTheMembershipAndPeersExcludeTheJoiner) {
  StateFixture f(hub_config());
  auto first = join(f, "rt-a", {{fed_node("a1")}, {}});
  EXPECT_TRUE(first.peer_nodes().empty());
  EXPECT_EQ(first.heartbeat_interval_ms(), 15000);
  auto b = join(f, "rt-b", {{fed_node("b1")}, {}});
  // Peers are the other members' rows: rt-b sees a1 but not its own b1.
  ASSERT_EQ(b.peer_nodes_size(), 1);
  EXPECT_EQ(b.peer_nodes(0).node().node_id(), "a1");

  // The blanks around the id are trimmed, so this is a rejoin of rt-a: its federation id is kept,
  // the count stays 2, and the newly reported a2 becomes a row.
  auto again = join(f, " rt-a ", {{fed_node("a1"), fed_node("a2")}, {}});
  EXPECT_EQ(again.federation_id(), first.federation_id());
  EXPECT_EQ(f.state().federation->member_count.load(), 2u);
  EXPECT_TRUE(f.state().federation->federated_nodes.contains("a2"));
  const auto ring = f.state().audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[2].action, "federation.join");
  EXPECT_EQ(ring[2].node_id, "rt-a");
  // The third record, after the two first joins, marks the rejoin; node_id holds the trimmed id
  // while the label keeps the blanks.
  EXPECT_EQ(ring[2].detail_json,
            "{\"federation_id\":\"" + first.federation_id() +
                "\",\"label\":\" rt-a -label\",\"local_nodes\":2,\"rejoined\":true}");

  // The same runtime id under another tenant is refused and changes nothing.
  auto other = join(f, "rt-a", {{fed_node("x1", "globex")}, {}}, "globex");
  // rt-a already belongs to acme, so a join under another tenant is an invalid argument and the
  // stored member keeps its tenant.
  EXPECT_EQ(other.error().code(), "QUOR_INVALID_ARGUMENT");
  EXPECT_EQ(f.state().federation->members.get("rt-a")->tenant_id, "acme");
}

TEST(JoinFederation, RefusalsOfTheRequest) {
  RuntimeConfig config = hub_config();
  config.federation_max_members = 1;
  StateFixture f(config);
  join(f, "rt-a");
  // With the single seat taken a blank id still gets INVALID_ARGUMENT, so the id is checked before
  // capacity; rt-b then meets the cap, while rt-a's rejoin needs no new seat and succeeds.
  EXPECT_EQ(join(f, "   ").error().code(), "QUOR_INVALID_ARGUMENT");
  EXPECT_EQ(join(f, "rt-b").error().code(), "QUOR_RESOURCE_EXHAUSTED");
  EXPECT_EQ(join(f, "rt-a").header().status(), "OK");
  auto no_tenant = join_request("rt-c");
  // Without an envelope there is no tenant, and the join is refused as unauthenticated.
  no_tenant.clear_envelope();
  auto reply = call_unary(f.ctx, handle_join_federation, no_tenant);
  EXPECT_EQ(reply.header().status(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.error().message(), "federation join failed");
}

TEST(FederationHeartbeat, RateLimitedPastThirtyInAWindow) {
  StateFixture f(hub_config(), kFedNow);
  const std::string fed_id = join(f, "rt-a").federation_id();
  // The clock stays at kFedNow, so these thirty heartbeats share one window; the join before them
  // is not counted in it.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(heartbeat(f, "rt-a", fed_id).header().status(), "OK") << i;
  }
  // One millisecond before the window's 60000 ms end, the thirty-first heartbeat is refused.
  f.clock->set(kFedNow + 59999);
  auto limited = heartbeat(f, "rt-a", fed_id);
  EXPECT_EQ(limited.header().status(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(limited.error().code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(limited.error().message(), "federation heartbeat failed");
  f.clock->set(kFedNow + 60000);
  // At exactly 60000 ms a new window starts and this heartbeat is its first.
  EXPECT_EQ(heartbeat(f, "rt-a", fed_id).header().status(), "OK");
  EXPECT_EQ(f.state().federation->heartbeat_windows.get("rt-a")->count, 1);
}

TEST(FederationHeartbeat, RefusalsAndTheTenantView) {
  StateFixture f(hub_config());
  const std::string fed_a = join(f, "rt-a", {{fed_node("a1")}, {}}).federation_id();
  join(f, "rt-b", {{fed_node("b1")}, {}});
  join(f, "rt-g", {{fed_node("g1", "globex")}, {}}, "globex");
  // An unknown runtime is NOT_FOUND; a known runtime under the wrong federation id or the wrong
  // tenant is a scope error.
  EXPECT_EQ(heartbeat(f, "rt-zz", fed_a).error().code(), "QUOR_NOT_FOUND");
  EXPECT_EQ(heartbeat(f, "rt-a", "fed-other").error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(heartbeat(f, "rt-a", fed_a, {}, "globex").error().code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");

  // The federation id is trimmed before comparison. The reply lists the tenant's rows from both
  // its members, without globex's g1, and one spec version per acme member.
  auto reply = heartbeat(f, "rt-a", " " + fed_a + " ", {{fed_node("a1")}, {}});
  EXPECT_EQ(reply.header().status(), "OK");
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.all_nodes_size(), 2);  // a1 and b1, not globex's
  EXPECT_EQ(reply.federation_member_spec_versions().size(), 2u);
}

TEST(FederationHeartbeat, SpecVersionMovesOnlyWithTheFingerprint) {
  StateFixture f(hub_config());
  const std::vector<v1::FederatedAbilitySummary> base = {fed_ability("echo", "a1", {"t1"}),
                                                         fed_ability("sum", "a1")};
  const std::string fed_id = join(f, "rt-a", {{fed_node("a1")}, base}).federation_id();
  // The same abilities in reverse order, with an extra function name on echo and its tool list
  // cleared, leave the fingerprint unchanged, so the version stays 0.
  auto reordered = std::vector{base[1], base[0]};
  reordered[1].add_function_names("echo.extra");
  reordered[1].clear_mcp_tools();
  EXPECT_EQ(heartbeat(f, "rt-a", fed_id, {{fed_node("a1")}, reordered}).federation_spec_version(),
            0u);
  auto changed = base;
  changed[0].set_state_version(2);
  // A changed state_version alters the fingerprint and moves the version once; dropping the
  // abilities moves it again.
  EXPECT_EQ(heartbeat(f, "rt-a", fed_id, {{fed_node("a1")}, changed}).federation_spec_version(),
            1u);
  EXPECT_EQ(heartbeat(f, "rt-a", fed_id, {{fed_node("a1")}, {}}).federation_spec_version(), 2u);
}

TEST(StateFingerprint, EmptyInventoryIsTheDigestOfEightZeroBytes) {
  const char zeros[8] = {};
  // The first check ties the empty inventory to an input of eight zero bytes; the second pins the
  // digest itself, so a change in the encoding and a change in the hash show up apart.
  EXPECT_EQ(state_fingerprint({}), siphash13_zero_key(zeros, sizeof zeros));
  EXPECT_EQ(siphash13_zero_key(zeros, sizeof zeros), 0xbd60acb658c79e45ULL);
}

TEST(LeaveFederation, RemovesOnlyTheNamedMembership) {
  StateFixture f(hub_config());
  const std::string fed_a = join(f, "rt-a", {{fed_node("a1"), fed_node("a2")}, {}}).federation_id();
  auto leave = [&](const std::string& runtime_id, const std::string& federation_id) {
    auto request = with_envelope(v1::LeaveFederationRequest(), "acme");
    request.set_runtime_id(runtime_id);
    request.set_federation_id(federation_id);
    request.set_reason("bye");
    return call_unary(f.ctx, handle_leave_federation, request);
  };
  // A trailing blank on the federation id does not match, and an unknown runtime is no error
  // either: both leaves answer OK and remove nothing.
  EXPECT_EQ(leave("rt-a", fed_a + " ").header().status(), "OK");
  EXPECT_EQ(leave("rt-zz", fed_a).header().status(), "OK");
  EXPECT_TRUE(f.state().federation->members.contains("rt-a"));

  // Blanks around the runtime id are trimmed, so this leave removes rt-a together with both its
  // rows.
  auto left = leave(" rt-a ", fed_a);
  EXPECT_EQ(left.header().status(), "OK");
  EXPECT_FALSE(left.has_error());
  EXPECT_FALSE(f.state().federation->members.contains("rt-a"));
  EXPECT_TRUE(f.state().federation->federated_nodes.empty());
  EXPECT_EQ(f.state().federation->member_count.load(), 0u);
  // The two leaves that removed nothing wrote no audit record.
  const auto ring = f.state().audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 2u);  // the join and this leave
  EXPECT_EQ(ring[1].action, "federation.leave");
  EXPECT_EQ(ring[1].detail_json,
            "{\"federation_id\":\"" + fed_a + "\",\"reason\":\"bye\",\"removed_nodes\":2}");
}

TEST(ListFederatedNodes, Filters) {
  StateFixture f(hub_config());
  auto labelled = fed_node("a1");
  (*labelled.mutable_labels())["zone"] = "eu-west";
  join(f, "rt-a", {{labelled, fed_node("a2")}, {fed_ability("echo", "a1")}});
  join(f, "rt-b", {{fed_node("b1")}, {fed_ability("echoes", "b1")}});
  struct Case {
    std::string owner, ability, tag;
    std::vector<std::string> nodes;
  };
  // Owner filters are trimmed. An ability filter ending in * matches by prefix, and a bare *
  // matches nodes with an ability, so a2, which reports none, is left out; without * the name must
  // match in full, so echo misses echoes. The tag filter matches label values, not keys: eu-*
  // finds zone=eu-west, zone finds nothing, and * finds a1 alone.
  const std::vector<Case> cases = {
      {"", "", "", {"a1", "a2", "b1"}},
      {" rt-b ", "", "", {"b1"}},
      {"", "*", "", {"a1", "b1"}},
      {"", "echo*", "", {"a1", "b1"}},
      {"", "echo", "", {"a1"}},
      {"", "", "eu-*", {"a1"}},
      {"", "", "zone", {}},
      {"", "", "*", {"a1"}},
  };
  for (const auto& c : cases) {
    auto request = with_envelope(v1::ListFederatedNodesRequest(), "acme");
    request.set_runtime_id_filter(c.owner);
    request.set_ability_filter(c.ability);
    request.set_tag_filter(c.tag);
    auto reply = call_unary(f.ctx, handle_list_federated_nodes, request);
    std::vector<std::string> nodes;
    for (const auto& row : reply.nodes()) nodes.push_back(row.node().node_id());
    // Sorted because just the set of returned nodes is compared, not their order.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, c.nodes) << c.owner << "|" << c.ability << "|" << c.tag;
  }
}

}  // namespace
}  // namespace quor::runtime::federation
