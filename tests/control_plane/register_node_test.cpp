/*
 * Tests handle_register_node through a StateFixture with the fixed clock kRegisterNow, and tests
 * derive_agent_card on its own. A successful registration writes the node record, the node's key
 * list, a membership event, an audit entry and a state-change event. The tests subscribe to
 * membership_tx and state_changes_tx before calling and drain them afterwards with take_pending.
 * Refusals come in two shapes: an empty node id ends the call with a runtime::Status, while
 * envelope, tenant and scope problems are answered inside the reply's error with the node reported
 * as removed. Registering an existing node again resets its standing and drops its installs and
 * circuits.
 */
#include <gtest/gtest.h>

#include "quor/v1/control.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/agent_card.h"
#include "services/control_plane/control_plane.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "services/invocation/invocation_state.h"
#include "support/circuit_records.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::runtime::control_plane {
namespace {

using quor::testing::call_unary;
using quor::testing::put_circuit;
using quor::testing::StateFixture;

// Fixed clock value handed to StateFixture. Every timestamp the registration writes is expected to
// equal it.
constexpr std::int64_t kRegisterNow = 1'700'000'000'000;

// Builds a minimal request with an envelope for `tenant` and request id "req-reg`; the reply
// header and the audit entry echo that id back.
v1::RegisterNodeRequest registration(const std::string& node_id, const std::string& tenant) {
  v1::RegisterNodeRequest r;
  *r.mutable_envelope() = quor::testing::envelope(tenant);
  r.mutable_envelope()->set_request_id("req-reg");
  r.set_node_id(node_id);
  return r;
}

// An empty node id fails the call itself with a runtime::Status rather than an error inside a
// reply. It is caught before the missing envelope is noticed.
TEST(RegisterNode, EmptyNodeIdEndsTheCallBeforeAnyOtherCheck) {
  StateFixture f({}, kRegisterNow);
  v1::RegisterNodeRequest request;  // no envelope either
  const auto outcome = quor::testing::call_outcome(f.ctx, handle_register_node, request);
  const auto* status = std::get_if<runtime::Status>(&outcome);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, runtime::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status->message, "node_id is required");
}

TEST(RegisterNode, StoresTheRecordAndAnnouncesIt) {
  StateFixture f({}, kRegisterNow);
  auto& st = f.state();
  // The subscriptions are taken before the call, so the events it publishes are queued for
  // take_pending to collect.
  auto membership = st.membership_tx->subscribe();
  auto changes = st.state_changes_tx->subscribe();
  // The tenant is sent with surrounding spaces. The stored record, the event-tenant map and the
  // audit entry all hold it trimmed to "acme".
  auto request = registration("n1", " acme ");
  request.add_abilities("camera");
  request.add_functions("snap");
  (*request.mutable_labels())["zone"] = "eu";
  request.mutable_resources()->set_queue_depth(4);
  request.set_cert_fingerprint("fp-1");
  request.set_owner_id("owner-1");
  request.set_device_group("kiosks");
  request.set_public_key("pk-bytes");

  auto reply = call_unary(f.ctx, handle_register_node, request);

  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.header().request_id(), "req-reg");
  EXPECT_EQ(reply.header().status(), "completed");
  // The reply gives state 2 and trust 2, and the node is stored in kNodeProbation with trust level
  // 2 and a trust_score of 10. Re-registration below is expected to land on the same values.
  EXPECT_EQ(reply.assigned_state(), 2);
  EXPECT_EQ(reply.assigned_trust(), 2);
  EXPECT_EQ(reply.heartbeat_interval_ms(), 30000);

  const auto record = st.control_plane->nodes.get("n1");
  ASSERT_TRUE(record);
  const auto& n = record->node;
  EXPECT_EQ(n.tenant_id(), "acme");
  // No display name was sent, so the node id stands in as the display name.
  EXPECT_EQ(n.display_name(), "n1");
  EXPECT_EQ(n.state(), kNodeProbation);
  EXPECT_EQ(n.trust_level(), 2);
  EXPECT_EQ(n.abilities(0), "camera");
  EXPECT_EQ(n.functions(0), "snap");
  EXPECT_EQ(n.labels().at("zone"), "eu");
  EXPECT_EQ(n.resources().queue_depth(), 4);
  EXPECT_EQ(n.registered_at_unix_ms(), kRegisterNow);
  EXPECT_EQ(n.last_heartbeat_unix_ms(), kRegisterNow);
  EXPECT_EQ(n.last_seen_unix_ms(), kRegisterNow);
  EXPECT_TRUE(n.online());
  // A card is attached because no label disables it; the AgentCard test below covers its fields.
  EXPECT_TRUE(n.has_a2a_card());
  EXPECT_EQ(record->cert_fingerprint, "fp-1");
  EXPECT_EQ(record->trust_score, 10u);

  // The node's first key: version 0 counts as 1, the algorithm defaults to Ed25519.
  const auto keys = st.identity->node_keys.get("n1");
  ASSERT_TRUE(keys && keys->size() == 1);
  EXPECT_EQ((*keys)[0].key_version(), 1u);
  EXPECT_EQ((*keys)[0].algorithm(), "Ed25519");

  const auto events = quor::testing::take_pending<v1::WatchMembershipResponse>(membership);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type(), "node.joined");
  EXPECT_EQ(events[0].state(), 2);
  EXPECT_EQ(events[0].trust_level(), 2);
  EXPECT_EQ(events[0].reason(), "node registered");
  EXPECT_EQ(events[0].timestamp_unix_ms(), kRegisterNow);
  // The event id is recorded against the trimmed tenant in membership_event_tenants.
  EXPECT_EQ(st.membership_event_tenants.get(events[0].event_id()), "acme");

  const auto audit = st.audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "node.registered");
  EXPECT_EQ(audit[0].request_id, "req-reg");
  EXPECT_EQ(audit[0].tenant_id, "acme");
  // Of the extra request fields, only device_group reaches the audit detail JSON. cert_fingerprint
  // lands on the record instead.
  EXPECT_EQ(audit[0].detail_json, "{\"device_group\":\"kiosks\"}");

  const auto sc = quor::testing::take_pending<v1::WatchStateChangesResponse>(changes);
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0].category(), "node");
  EXPECT_EQ(sc[0].change_type(), "node.registered");
  EXPECT_EQ(sc[0].summary(), "Node registered and placed in probation");
  EXPECT_EQ(sc[0].attributes().at("tenant_id"), "acme");
}

TEST(RegisterNode, RefusalsAnswerRemovedStateAndChangeNothing) {
  StateFixture f({}, kRegisterNow);
  auto& st = f.state();
  // The serialized record of "taken" is the baseline. The foreign-tenant attempt must leave it
  // byte-for-byte unchanged.
  call_unary(f.ctx, handle_register_node, registration("taken", "acme"));
  const auto before = st.control_plane->nodes.get("taken")->node.SerializeAsString();

  struct Case {
    const char* name;
    v1::RegisterNodeRequest request;
    const char* code;
    const char* message;
  };
  v1::RegisterNodeRequest no_envelope;
  no_envelope.set_node_id("fresh");
  // The three refusals are: a missing envelope, refused as unauthenticated; a tenant containing
  // ':', refused as invalid; and another tenant reusing the id of an existing node, refused as a
  // scope mismatch. Each is answered inside the reply with an empty error context, state
  // kNodeRemoved, trust 0 and the usual 30000 ms heartbeat interval.
  const Case cases[] = {
      {"no envelope", no_envelope, "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"colon in tenant", registration("fresh", "a:b"), "QUOR_INVALID_TENANT",
       "tenant_id contains reserved delimiter ':'"},
      {"other tenant's node", registration("taken", "globex"), "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    auto reply = call_unary(f.ctx, handle_register_node, c.request);
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.error().message(), c.message) << c.name;
    EXPECT_TRUE(reply.error().context().empty()) << c.name;
    EXPECT_EQ(reply.assigned_state(), kNodeRemoved) << c.name;
    EXPECT_EQ(reply.assigned_trust(), 0) << c.name;
    EXPECT_EQ(reply.heartbeat_interval_ms(), 30000) << c.name;
  }
  EXPECT_FALSE(st.control_plane->nodes.contains("fresh"));
  EXPECT_EQ(st.control_plane->nodes.get("taken")->node.SerializeAsString(), before);
  // Only the first registration's audit entry exists, so none of the refusals was audited.
  EXPECT_EQ(st.audit_ring.snapshot().size(), 1u);
}

TEST(RegisterNode, ReRegistrationStartsOverAndDropsInstallsAndCircuits) {
  StateFixture f({}, kRegisterNow);
  auto& st = f.state();
  auto first = registration("n1", "acme");
  first.set_public_key("old-key");
  call_unary(f.ctx, handle_register_node, first);
  // Raises the node above its starting values so that the reset on re-registration shows.
  st.control_plane->nodes.with_entry("n1", [](NodeRecord* r) {
    r->node.set_state(kNodeHealthy);
    r->node.set_trust_level(4);
    r->trust_score = 50;
    r->healthy_streak = 9;
    r->invocation_successes = 3;
  });
  // One install on n1 and one on another node, to show that only n1's installs are removed.
  st.capability->installs.insert_or_assign("i1", {.install_id = "i1", .node_id = "n1"});
  st.capability->installs.insert_or_assign("i2", {.install_id = "i2", .node_id = "other"});
  put_circuit(st, "n1", "a");

  // This second registration carries no public key.
  auto reply = call_unary(f.ctx, handle_register_node, registration("n1", "acme"));

  EXPECT_EQ(reply.assigned_state(), 2);
  const auto record = st.control_plane->nodes.get("n1");
  EXPECT_EQ(record->node.state(), kNodeProbation);
  EXPECT_EQ(record->node.trust_level(), 2);
  EXPECT_EQ(record->trust_score, 10u);
  EXPECT_EQ(record->healthy_streak, 0u);
  EXPECT_EQ(record->invocation_successes, 0u);
  // Installs are matched by node_id: i1 on n1 goes, and i2 on "other" stays.
  EXPECT_FALSE(st.capability->installs.contains("i1"));
  EXPECT_TRUE(st.capability->installs.contains("i2"));
  // put_circuit added one circuit naming n1, and none remain afterwards.
  EXPECT_TRUE(st.invocation->circuits.empty());
  // Registered without a key this time: the old key list stays.
  ASSERT_TRUE(st.identity->node_keys.get("n1"));
  EXPECT_EQ(st.identity->node_keys.get("n1")->size(), 1u);
}

// Each case gives labels, a display name and an owner id, and the card expected from them. Without
// labels the card takes the display name (or else the node id) as its name, a fixed description
// naming the node, kAgentsBaseUrl plus the node id as its url, the owner id (or else "unknown") as
// provider, version "1.0", and both flags on.
TEST(AgentCard, DerivedFromLabelsWithDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    std::string display_name;
    std::string owner_id;
    bool has_card;
    std::string card_name, description, url, provider, version;
    bool streaming, push;
  };
  const std::string hosted = "A2A agent hosted on node n1";
  const std::string url = std::string(kAgentsBaseUrl) + "n1";
  // Only the exact text "false" in a2a.enabled removes the card; an empty value or "False" keeps
  // it. An a2a.* label that is present wins over the default even when it is empty. A flag label
  // that is not "true", such as "yes", turns the flag off.
  const Case cases[] = {
      {"no labels", {}, "", "", true, "n1", hosted, url, "unknown", "1.0", true, true},
      {"display name and owner",
       {},
       "Front door",
       "ops",
       true,
       "Front door",
       hosted,
       url,
       "ops",
       "1.0",
       true,
       true},
      {"disabled", {{"a2a.enabled", "false"}}, "", "", false, "", "", "", "", "", false, false},
      {"enabled by empty text",
       {{"a2a.enabled", ""}},
       "",
       "",
       true,
       "n1",
       hosted,
       url,
       "unknown",
       "1.0",
       true,
       true},
      {"not disabled by other case",
       {{"a2a.enabled", "False"}},
       "",
       "",
       true,
       "n1",
       hosted,
       url,
       "unknown",
       "1.0",
       true,
       true},
      {"labels win, even empty",
       {{"a2a.name", ""},
        {"a2a.description", "d"},
        {"a2a.url", "u"},
        {"a2a.provider", "p"},
        {"a2a.version", "2"}},
       "Shown",
       "ops",
       true,
       "",
       "d",
       "u",
       "p",
       "2",
       true,
       true},
      {"flags",
       {{"a2a.supports_streaming", "yes"}, {"a2a.supports_push_notifications", "true"}},
       "",
       "",
       true,
       "n1",
       hosted,
       url,
       "unknown",
       "1.0",
       false,
       true},
  };
  for (const auto& c : cases) {
    v1::RegisterNodeRequest r;
    r.set_node_id("n1");
    r.set_display_name(c.display_name);
    r.set_owner_id(c.owner_id);
    for (const auto& [k, v] : c.labels) (*r.mutable_labels())[k] = v;
    // The card is built from the request alone: node id, display name, owner id and labels.
    const auto card = derive_agent_card(r);
    ASSERT_EQ(card.has_value(), c.has_card) << c.name;
    if (!card) continue;
    EXPECT_EQ(card->name(), c.card_name) << c.name;
    EXPECT_EQ(card->description(), c.description) << c.name;
    EXPECT_EQ(card->url(), c.url) << c.name;
    EXPECT_EQ(card->provider(), c.provider) << c.name;
    EXPECT_EQ(card->version(), c.version) << c.name;
    EXPECT_EQ(card->supports_streaming(), c.streaming) << c.name;
    EXPECT_EQ(card->supports_push_notifications(), c.push) << c.name;
    // Every card expects no skills and exactly one authentication entry, whose scheme is "bearer".
    EXPECT_TRUE(card->skills().empty()) << c.name;
    ASSERT_EQ(card->authentication().size(), 1u) << c.name;
    EXPECT_EQ(card->authentication().at("scheme"), "bearer") << c.name;
  }
}

}  // namespace
}  // namespace quor::runtime::control_plane
