/*
 * Tests the grant, list and revoke consent handlers through call_unary, on a fixture whose clock
 * starts at kNow and whose nodes are n1 and n2 under acme and g1 under globex. Grants clamp the
 * requested lifetime, store a consent under a UUID-shaped id, and refuse unknown, untrimmed or
 * foreign nodes and a missing tenant without storing anything. Refusals come back as reply.error
 * with header status "completed". Listing covers only the caller's registered nodes, and revoking
 * is repeatable, refused across tenants and still possible after the node is erased.
 */
#include "services/capability/consents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::capability {
namespace {

using quor::testing::call_unary;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Every grant is for ability "camera" and scope "capture"; an empty tenant leads to the
// QUOR_UNAUTHENTICATED refusal.
v1::GrantConsentRequest grant(const std::string& node, std::int64_t expires_in_seconds = 60,
                              const std::string& tenant = "acme") {
  v1::GrantConsentRequest r;
  r.set_node_id(node);
  r.set_ability_name("camera");
  r.set_scope("capture");
  r.set_granted_by("operator-7");
  r.set_expires_in_seconds(expires_in_seconds);
  return with_envelope(r, tenant);
}

v1::ListConsentsRequest list(const std::string& node_filter, const std::string& tenant = "acme") {
  v1::ListConsentsRequest r;
  r.set_node_id(node_filter);
  return with_envelope(r, tenant);
}

// The reason is filled in but no test checks what happens to it.
v1::RevokeConsentRequest revoke(const std::string& id, const std::string& tenant = "acme") {
  v1::RevokeConsentRequest r;
  r.set_consent_id(id);
  r.set_reason("ignored");
  return with_envelope(r, tenant);
}

// Two nodes of acme and one of globex.
struct ConsentFixture : StateFixture {
  // Starting the clock at kNow makes granted_at and expires_at exact, e.g. a 60-second grant
  // expires at kNow + 60'000.
  ConsentFixture() : StateFixture({}, kNow) {
    put_node(state(), {.id = "n1", .tenant = "acme"});
    put_node(state(), {.id = "n2", .tenant = "acme"});
    put_node(state(), {.id = "g1", .tenant = "globex"});
  }
  // Always asks for 60 seconds and records a failure if the grant is refused.
  std::string grant_on(const std::string& node, const std::string& tenant = "acme") {
    const auto reply = call_unary(ctx, handle_grant_consent, grant(node, 60, tenant));
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.consent_id();
  }
  std::set<std::string> listed(const std::string& node_filter, const std::string& tenant = "acme") {
    const auto reply = call_unary(ctx, handle_list_consents, list(node_filter, tenant));
    EXPECT_FALSE(reply.has_error());
    std::set<std::string> ids;
    for (const auto& c : reply.consents()) ids.insert(c.consent_id());
    return ids;
  }
  // Dereferences without a check, so it is only called with ids the test knows were stored.
  Consent stored(const std::string& id) { return *state().capability->consents.get(id); }
};

// A request of zero or less, down to the int64 minimum, falls back to 3600 seconds; anything above
// 86400 is capped, e.g. 1'000'000 becomes 86400 with expiry kNow + 86'400'000, and values from 1
// through 86400 are kept.
TEST(GrantConsent, LifetimeIsKeptWithinADay) {
  struct Case {
    std::int64_t requested;
    std::int64_t effective;
  };
  const Case cases[] = {
      {0, 3600},
      {-5, 3600},
      {std::numeric_limits<std::int64_t>::min(), 3600},
      {1, 1},
      {86399, 86399},
      {86400, 86400},
      {1'000'000, 86400},
      {std::numeric_limits<std::int64_t>::max(), 86400},
  };
  // One fixture serves every case, so n1 gathers one more consent per case; none of the checks
  // depend on how many there are.
  ConsentFixture f;
  for (const auto& c : cases) {
    const auto reply = call_unary(f.ctx, handle_grant_consent, grant("n1", c.requested));
    ASSERT_FALSE(reply.has_error()) << c.requested;
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.expires_in_seconds(), c.effective) << c.requested;
    EXPECT_EQ(reply.expires_at_unix_ms(), kNow + c.effective * 1000) << c.requested;
    const Consent consent = f.stored(reply.consent_id());
    EXPECT_EQ(consent.granted_at_unix_ms, kNow);
    EXPECT_EQ(consent.expires_at_unix_ms, reply.expires_at_unix_ms());
  }
}

TEST(GrantConsent, StoresAnActiveConsentOnTheNode) {
  ConsentFixture f;
  const std::string id = f.grant_on("n1");
  // The id is "consent-" followed by a version-4 UUID: a 4 opens the third group and one of 8, 9,
  // a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(
      id,
      std::regex("consent-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // A second grant with the same node, ability and scope gets a new id instead of reusing the
  // first.
  EXPECT_NE(f.grant_on("n1"), id);

  const auto reply = call_unary(f.ctx, handle_list_consents, list("n1"));
  ASSERT_EQ(reply.consents_size(), 2);
  // The listing order is not relied on, so the view is picked by its id.
  const auto& view = reply.consents(0).consent_id() == id ? reply.consents(0) : reply.consents(1);
  EXPECT_EQ(view.consent_id(), id);
  EXPECT_EQ(view.node_id(), "n1");
  EXPECT_EQ(view.ability_name(), "camera");
  EXPECT_EQ(view.scope(), "capture");
  EXPECT_EQ(view.granted_by(), "operator-7");
  EXPECT_EQ(view.granted_at_unix_ms(), kNow);
  EXPECT_EQ(view.expires_at_unix_ms(), kNow + 60'000);
  EXPECT_TRUE(view.active());
}

// The " n1" case shows that the node id is not trimmed before lookup. The final empty() check
// shows that no refusal leaves a partial consent behind.
TEST(GrantConsent, RefusalsStoreNothing) {
  ConsentFixture f;
  struct Case {
    const char* name;
    v1::GrantConsentRequest request;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"unknown node", grant("ghost"), "QUOR_NODE_NOT_FOUND", "node not found"},
      {"node id is not trimmed", grant(" n1"), "QUOR_NODE_NOT_FOUND", "node not found"},
      {"other tenant's node", grant("g1"), "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
      {"no tenant", grant("n1", 60, ""), "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope"},
  };
  for (const auto& c : cases) {
    const auto reply = call_unary(f.ctx, handle_grant_consent, c.request);
    EXPECT_EQ(reply.header().status(), "completed") << c.name;
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.error().message(), c.message) << c.name;
    EXPECT_FALSE(reply.error().retryable()) << c.name;
    EXPECT_TRUE(reply.error().context().empty()) << c.name;
    EXPECT_TRUE(reply.consent_id().empty()) << c.name;
    EXPECT_EQ(reply.expires_at_unix_ms(), 0) << c.name;
    EXPECT_EQ(reply.expires_in_seconds(), 0) << c.name;
  }
  EXPECT_TRUE(f.state().capability->consents.empty());
}

// Filtering on another tenant's node or on an unknown node lists nothing rather than failing, and
// globex sees only its own consent.
TEST(ListConsents, ShowsOnlyConsentsOnTheCallersNodes) {
  ConsentFixture f;
  const std::string a1 = f.grant_on("n1");
  const std::string a2 = f.grant_on("n1");
  const std::string b = f.grant_on("n2");
  const std::string g = f.grant_on("g1", "globex");

  using Ids = std::set<std::string>;
  EXPECT_EQ(f.listed(""), (Ids{a1, a2, b}));
  EXPECT_EQ(f.listed("n1"), (Ids{a1, a2}));
  EXPECT_EQ(f.listed("n2"), (Ids{b}));
  EXPECT_EQ(f.listed("g1"), Ids{});
  EXPECT_EQ(f.listed("ghost"), Ids{});
  EXPECT_EQ(f.listed("", "globex"), (Ids{g}));
  EXPECT_EQ(f.listed("n1", "globex"), Ids{});

  // With an empty tenant the call is refused and the consent list stays empty.
  const auto refused = call_unary(f.ctx, handle_list_consents, list("", ""));
  EXPECT_EQ(refused.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_TRUE(refused.consents().empty());
}

TEST(ListConsents, KeepsRevokedAndExpiredConsentsWithTheirFlag) {
  ConsentFixture f;
  const std::string revoked = f.grant_on("n1");
  const std::string expired = f.grant_on("n1");
  EXPECT_FALSE(call_unary(f.ctx, handle_revoke_consent, revoke(revoked)).has_error());
  // Ten days later both 60-second consents are past their expiry, yet both are still listed.
  f.clock->set(kNow + 10 * 86'400'000LL);

  const auto reply = call_unary(f.ctx, handle_list_consents, list("n1"));
  ASSERT_EQ(reply.consents_size(), 2);
  for (const auto& c : reply.consents()) {
    // Only revocation clears the active flag: the consent that merely expired is still reported as
    // active.
    EXPECT_EQ(c.active(), c.consent_id() == expired) << c.consent_id();
  }
}

TEST(RevokeConsent, ClearsActiveOnTheCallersNodeOnly) {
  ConsentFixture f;
  const std::string mine = f.grant_on("n1");
  const std::string theirs = f.grant_on("g1", "globex");

  // Twice in a row, and for an id nobody granted: the header alone.
  for (const std::string& id : {mine, mine, std::string("consent-unknown")}) {
    const auto reply = call_unary(f.ctx, handle_revoke_consent, revoke(id));
    EXPECT_FALSE(reply.has_error()) << id;
    EXPECT_EQ(reply.header().status(), "completed");
  }
  EXPECT_FALSE(f.stored(mine).active);
  EXPECT_FALSE(f.state().capability->consents.contains("consent-unknown"));

  // A revoke of globex's consent made with acme's envelope is refused and leaves that consent
  // active.
  const auto refused = call_unary(f.ctx, handle_revoke_consent, revoke(theirs));
  EXPECT_EQ(refused.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(refused.error().message(), "resource tenant scope mismatch");
  EXPECT_FALSE(refused.error().retryable());
  EXPECT_TRUE(refused.error().context().empty());
  EXPECT_TRUE(f.stored(theirs).active);

  const auto no_tenant = call_unary(f.ctx, handle_revoke_consent, revoke(theirs, ""));
  EXPECT_EQ(no_tenant.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_TRUE(f.stored(theirs).active);
}

// Erasing n2 from the control plane's nodes hides its consents from every listing, but revoking by
// id still works without the node being registered.
TEST(Consents, OfADeregisteredNodeAreHiddenButStillRevocable) {
  ConsentFixture f;
  const std::string id = f.grant_on("n2");
  f.state().control_plane->nodes.erase("n2");

  EXPECT_TRUE(f.listed("").empty());
  EXPECT_TRUE(f.listed("n2").empty());
  EXPECT_FALSE(call_unary(f.ctx, handle_revoke_consent, revoke(id)).has_error());
  EXPECT_FALSE(f.stored(id).active);
}

}  // namespace
}  // namespace quor::runtime::capability
