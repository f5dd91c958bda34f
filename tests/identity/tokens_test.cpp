/*
 * Tests the identity token handlers (issue, revoke, rotate, who-am-i) through IdentityFixture. The
 * fixture supplies a settable clock, a token registry keyed by token_digest, and helpers that call
 * a handler with or without a bearer token. Bootstrap is an issue request that carries no bearer
 * token and asks for "admin" for the envelope's own principal. The tests require it to succeed on
 * an empty registry and to be refused once any token exists, even an expired one, or once a tenant
 * record exists. Other tests cover issue rights, lifetime clamping, saturating expiry arithmetic,
 * who-am-i replies and rotation or revocation refusals.
 */
#include "services/identity/tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "identity/identity_fixture.h"
#include "services/common/token_registry.h"
#include "services/identity/identity_state.h"
#include "services/identity/tenants.h"

namespace quor::testing {
namespace {

using runtime::identity::handle_issue_token;
using runtime::identity::handle_revoke_token;
using runtime::identity::handle_rotate_token;
using runtime::identity::handle_who_am_i;
using runtime::token_digest;

// Builds an IssueTokenRequest with ttl 0 and type "user" by default. Scopes are appended in the
// given order, so duplicates and empty strings reach the handler unchanged.
v1::IssueTokenRequest issue(const v1::Envelope& env, const std::string& principal,
                            std::vector<std::string> scopes, int ttl = 0,
                            const std::string& type = "user") {
  v1::IssueTokenRequest request;
  *request.mutable_envelope() = env;
  request.set_principal_id(principal);
  request.set_principal_type(type);
  request.set_ttl_seconds(ttl);
  for (auto& s : scopes) request.add_scopes(s);
  return request;
}

// bootstrap() sends principal "root" in tenant "t1" asking only for "admin" and with no bearer
// call, which is the exact shape the bootstrap path accepts.
class TokensTest : public IdentityFixture, public ::testing::Test {
 protected:
  v1::IssueTokenResponse bootstrap() {
    return call(handle_issue_token, issue(envelope("t1", "root"), "root", {"admin"}));
  }
};

TEST_F(TokensTest, BootstrapGrantsTheFirstTokenOnce) {
  const auto first = bootstrap();
  ASSERT_FALSE(first.has_error()) << first.error().message();
  // 41 characters is the 9-character "quor_tok_" prefix followed by 32 more characters.
  EXPECT_EQ(first.token().size(), 41u);
  EXPECT_EQ(first.token().substr(0, 9), "quor_tok_");
  // With a ttl of 0 the default lifetime is 3600 s, which is 3,600,000 ms after the fixture clock.
  EXPECT_EQ(first.expires_at_unix_ms(), clock->now_unix_ms() + 3'600'000);
  ASSERT_EQ(first.scopes_size(), 1);
  EXPECT_EQ(first.header().status(), "completed");
  // Tokens are stored under the digest of their text, so every lookup goes through token_digest
  // and never the raw token.
  const auto stored = state().tokens->get(token_digest(first.token()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tenant_id, "t1");
  EXPECT_EQ(stored->principal_id, "root");

  // Once a token exists, the same request is treated as an ordinary issue and fails for lack of a
  // bearer token.
  const auto second = bootstrap();
  EXPECT_EQ(second.error().message(), "authorization bearer token is required");
  EXPECT_TRUE(second.token().empty());
}

TEST_F(TokensTest, BootstrapConditions) {
  struct Case {
    const char* name;
    v1::IssueTokenRequest request;
  };
  // Each of these requests is refused without writing anything, so the registry must still be
  // empty after every case.
  const Case refused[] = {
      {"no admin scope asked", issue(envelope("t1", "root"), "root", {"reader"})},
      {"principal differs from envelope", issue(envelope("t1", "root"), "other", {"admin"})},
      {"invalid envelope tenant", issue(envelope("t 1", "root"), "root", {"admin"})},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto reply = call(handle_issue_token, c.request);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(state().tokens->size(), 0u);
  }
  // The registry is still empty here, so a stored tenant record on its own is enough to close the
  // bootstrap path.
  runtime::Tenant tenant;
  tenant.tenant_id = "t1";
  state().identity->tenants.insert_or_assign("t1", tenant);
  EXPECT_EQ(bootstrap().error().message(), "authorization bearer token is required");
}

// Revoking the only token empties the registry and reopens bootstrap. Moving the clock 3,600,000
// ms reaches the new token's expiry, yet that token stays stored and keeps bootstrap refused.
TEST_F(TokensTest, RevokingEveryTokenReopensBootstrapButAnExpiredOneKeepsItClosed) {
  const auto first = bootstrap();
  const auto revoked = call(
      handle_revoke_token,
      [&] {
        v1::RevokeTokenRequest r;
        *r.mutable_envelope() = envelope("t1", "root");
        r.set_access_token(first.token());
        return r;
      }(),
      bearer_call(first.token()));
  ASSERT_TRUE(revoked.revoked());
  EXPECT_FALSE(bootstrap().has_error());

  clock->set(clock->now_unix_ms() + 3'600'000);
  EXPECT_EQ(bootstrap().error().message(), "authorization bearer token is required");
}

// Eight threads race the bootstrap. Exactly one success and one stored token require the
// empty-registry check and the insert to act as one step against each other.
TEST_F(TokensTest, ConcurrentBootstrapsYieldOneToken) {
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!bootstrap().has_error()) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(state().tokens->size(), 1u);
}

// A whitespace-only principal gets QUOR_PRINCIPAL_REQUIRED instead of the bearer-token error, so
// principal validation runs before authentication.
TEST_F(TokensTest, BlankPrincipalIsRefusedBeforeAuthentication) {
  const auto reply = call(handle_issue_token, issue(envelope("t1", "root"), "   ", {"admin"}));
  EXPECT_EQ(reply.error().code(), "QUOR_PRINCIPAL_REQUIRED");
  EXPECT_EQ(reply.error().message(), "principal_id is required");
}

// Lifetime table for an admin issuing to "svc": 0 and -5 fall back to 3600 s, 1 stays 1 s, and
// 86401 is clamped to 86400. For example, 86401 yields now + 86,400,000 ms.
TEST_F(TokensTest, LifetimeRules) {
  add_token("quor_tok_admin", "t1", "root", {"admin"});
  struct Case {
    int ttl;
    std::int64_t expected_seconds;
  };
  for (const Case c :
       {Case{0, 3600}, Case{-5, 3600}, Case{1, 1}, Case{86400, 86400}, Case{86401, 86400}}) {
    SCOPED_TRACE(c.ttl);
    const auto reply = call(handle_issue_token, issue(envelope("t1", "root"), "svc", {}, c.ttl),
                            bearer_call("quor_tok_admin"));
    ASSERT_FALSE(reply.has_error());
    EXPECT_EQ(reply.expires_at_unix_ms(), clock->now_unix_ms() + c.expected_seconds * 1000);
  }
}

// expiry_after_seconds adds seconds × 1000 to a millisecond time and clamps to the int64 range.
// 1000 + 2 × 1000 gives 3000. kMax/10 × 1000 overflows the multiplication and kMax - 10 + 1000
// overflows the addition, so both give kMax. The negative cases mirror to kMin.
TEST(TokenExpiry, SaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  using runtime::identity::expiry_after_seconds;
  EXPECT_EQ(expiry_after_seconds(1000, 2), 3000);
  EXPECT_EQ(expiry_after_seconds(1000, kMax / 10), kMax);
  EXPECT_EQ(expiry_after_seconds(kMax - 10, 1), kMax);
  EXPECT_EQ(expiry_after_seconds(-1000, kMin / 10), kMin);
  EXPECT_EQ(expiry_after_seconds(kMin + 10, -1), kMin);
}

// Issue rights: a plain token may issue for itself only scopes it holds, and duplicates are fine.
// Another principal needs an admin scope: "tenant.admin" qualifies and may grant scopes it lacks,
// except "*" and "platform.admin". "platform.admin" alone does not qualify, and "*" may grant a
// global scope.
TEST_F(TokensTest, IssueRights) {
  add_token("quor_tok_plain", "t1", "alice", {"read", "write"});
  add_token("quor_tok_tadmin", "t1", "boss", {"tenant.admin"});
  add_token("quor_tok_global", "t1", "root", {"platform.admin"});
  add_token("quor_tok_star", "t1", "star", {"*"});
  const std::string exceed = "requested scopes exceed scopes granted to presented token";
  struct Case {
    const char* name;
    const char* token;
    v1::IssueTokenRequest request;
    std::string message;  // "" when granted
  };
  const Case cases[] = {
      {"self, no scopes", "quor_tok_plain", issue(envelope("t1", "alice"), "alice", {}), ""},
      {"self, own scope twice", "quor_tok_plain",
       issue(envelope("t1", "alice"), "alice", {"read", "read"}), ""},
      {"self, scope not held", "quor_tok_plain", issue(envelope("t1", "alice"), "alice", {"admin"}),
       exceed},
      {"another principal without admin", "quor_tok_plain",
       issue(envelope("t1", "alice"), "bob", {}),
       "issuing token for another principal requires admin scope on presented token"},
      {"tenant admin grants scopes it lacks", "quor_tok_tadmin",
       issue(envelope("t1", "boss"), "bob", {"deploy", "admin"}), ""},
      {"tenant admin cannot grant *", "quor_tok_tadmin",
       issue(envelope("t1", "boss"), "bob", {"*"}), exceed},
      {"tenant admin cannot grant platform.admin", "quor_tok_tadmin",
       issue(envelope("t1", "boss"), "boss", {"platform.admin"}), exceed},
      {"global admin alone cannot issue for others", "quor_tok_global",
       issue(envelope("t1", "root"), "ops", {}),
       "issuing token for another principal requires admin scope on presented token"},
      {"* grants a global scope", "quor_tok_star",
       issue(envelope("t1", "star"), "ops", {"identity.admin.global"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(handle_issue_token, c.request, bearer_call(c.token));
    if (c.message.empty()) {
      ASSERT_FALSE(reply.has_error()) << reply.error().message();
      // The reply echoes as many scopes as were requested, so the duplicate "read", "read" comes
      // back as two entries.
      EXPECT_EQ(reply.scopes_size(), c.request.scopes_size());
    } else {
      EXPECT_EQ(reply.error().code(), "QUOR_FORBIDDEN");
      EXPECT_EQ(reply.error().message(), c.message);
      EXPECT_TRUE(reply.token().empty());
    }
  }
}

// The bearer belongs to t1, but the new token is stored under t7 from the envelope.
TEST_F(TokensTest, GlobalAdminIssuesIntoTheEnvelopeTenant) {
  add_token("quor_tok_global", "t1", "root", {"platform.admin"});
  const auto reply = call(handle_issue_token, issue(envelope("t7", "root"), "root", {}),
                          bearer_call("quor_tok_global"));
  ASSERT_FALSE(reply.has_error());
  EXPECT_EQ(state().tokens->get(token_digest(reply.token()))->tenant_id, "t7");
}

// Type "node" reports node id "n1", while "Node" reports none, so the type match is
// case-sensitive. The padded envelope principal "  n1 " does not cause a refusal. Scopes come back
// exactly as issued, with the empty and duplicate entries kept, and the 60 s ttl gives now +
// 60,000 ms.
TEST_F(TokensTest, WhoAmIReportsTheToken) {
  add_token("quor_tok_admin", "t1", "root", {"admin"});
  for (const auto& [type, node] : {std::pair{"node", "n1"}, std::pair{"Node", ""}}) {
    SCOPED_TRACE(type);
    const auto issued =
        call(handle_issue_token, issue(envelope("t1", "root"), "n1", {"a", "", "a"}, 60, type),
             bearer_call("quor_tok_admin"));
    v1::WhoAmIRequest who;
    *who.mutable_envelope() = envelope("t1", "  n1 ");
    const auto reply = call(handle_who_am_i, who, bearer_call(issued.token()));
    ASSERT_FALSE(reply.has_error());
    EXPECT_EQ(reply.principal_id(), "n1");
    EXPECT_EQ(reply.node_id(), node);
    EXPECT_EQ(reply.tenant_id(), "t1");
    EXPECT_EQ(reply.credential_kind(), 3);
    EXPECT_EQ(std::vector<std::string>(reply.scopes().begin(), reply.scopes().end()),
              (std::vector<std::string>{"a", "", "a"}));
    EXPECT_EQ(reply.expires_at_unix_ms(), clock->now_unix_ms() + 60'000);
    EXPECT_EQ(reply.principal_type(), type);
  }
}

// Without a bearer token the failure reply still fills defaults: credential_kind 2, principal_type
// "unknown" and an empty tenant.
TEST_F(TokensTest, WhoAmIFailureDefaults) {
  v1::WhoAmIRequest who;
  *who.mutable_envelope() = envelope("t1", "n1");
  const auto reply = call(handle_who_am_i, who);
  EXPECT_EQ(reply.error().message(), "authorization bearer token is required");
  EXPECT_EQ(reply.credential_kind(), 2);
  EXPECT_EQ(reply.principal_type(), "unknown");
  EXPECT_TRUE(reply.tenant_id().empty());
}

// A token holding "tenant.admin.global" reports the envelope's tenant t4, not its own tenant t1.
TEST_F(TokensTest, WhoAmIOfGlobalAdminNamesTheEnvelopeTenant) {
  add_token("quor_tok_global", "t1", "root", {"tenant.admin.global"});
  v1::WhoAmIRequest who;
  *who.mutable_envelope() = envelope("t4", "root");
  EXPECT_EQ(call(handle_who_am_i, who, bearer_call("quor_tok_global")).tenant_id(), "t4");
}

v1::RotateTokenRequest rotate(const v1::Envelope& env, const std::string& token) {
  v1::RotateTokenRequest r;
  *r.mutable_envelope() = env;
  r.set_current_token(token);
  return r;
}

// alice rotates her own already-expired token, so rotation accepts an expired target. The
// successor gets the full 3600 s lifetime, inherits the old token's scopes ({"x"}, not the
// caller's), and the old digest is removed.
TEST_F(TokensTest, RotationReplacesTheTokenWithAFullLifetime) {
  add_token("quor_tok_alice", "t1", "alice", {"read"}, 10);
  add_token("quor_tok_old", "t1", "alice", {"x"}, -5);  // already expired
  const auto reply = call(handle_rotate_token, rotate(envelope("t1", "alice"), "quor_tok_old"),
                          bearer_call("quor_tok_alice"));
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.expires_at_unix_ms(), clock->now_unix_ms() + 3'600'000);
  EXPECT_FALSE(state().tokens->contains(token_digest("quor_tok_old")));
  const auto successor = state().tokens->get(token_digest(reply.token()));
  ASSERT_TRUE(successor);
  EXPECT_EQ(successor->scopes, std::vector<std::string>{"x"});

  // A caller may rotate the token it presents; the old text stops working at once.
  const auto self = call(handle_rotate_token, rotate(envelope("t1", "alice"), "quor_tok_alice"),
                         bearer_call("quor_tok_alice"));
  // After self-rotation the old text is no longer stored, so who-am-i reports it as invalid rather
  // than missing.
  ASSERT_FALSE(self.has_error());
  v1::WhoAmIRequest who;
  *who.mutable_envelope() = envelope("t1", "alice");
  EXPECT_EQ(call(handle_who_am_i, who, bearer_call("quor_tok_alice")).error().message(),
            "authorization bearer token is invalid");
}

// Rotating an unknown token gives QUOR_TOKEN_NOT_FOUND, and rotating another owner's token without
// admin is refused. A cross-tenant revoke is refused and the token stays stored. Revoking an
// unknown token is not an error but reports revoked as false.
TEST_F(TokensTest, RotationAndRevocationRefusals) {
  add_token("quor_tok_alice", "t1", "alice", {});
  add_token("quor_tok_bob", "t1", "bob", {});
  add_token("quor_tok_far", "t2", "alice", {});
  const auto unknown = call(handle_rotate_token, rotate(envelope("t1", "alice"), "quor_tok_none"),
                            bearer_call("quor_tok_alice"));
  EXPECT_EQ(unknown.error().code(), "QUOR_TOKEN_NOT_FOUND");
  EXPECT_EQ(unknown.error().message(), "token not found");

  const auto other = call(handle_rotate_token, rotate(envelope("t1", "alice"), "quor_tok_bob"),
                          bearer_call("quor_tok_alice"));
  EXPECT_EQ(other.error().message(),
            "caller is not token owner and presented token has no admin scope");

  v1::RevokeTokenRequest revoke;
  *revoke.mutable_envelope() = envelope("t1", "alice");
  revoke.set_access_token("quor_tok_far");
  const auto far = call(handle_revoke_token, revoke, bearer_call("quor_tok_alice"));
  EXPECT_EQ(far.error().message(), "caller tenant does not match token tenant");
  EXPECT_FALSE(far.revoked());
  EXPECT_TRUE(state().tokens->contains(token_digest("quor_tok_far")));

  revoke.set_access_token("quor_tok_none");
  const auto none = call(handle_revoke_token, revoke, bearer_call("quor_tok_alice"));
  EXPECT_FALSE(none.has_error());
  EXPECT_FALSE(none.revoked());
}

}  // namespace
}  // namespace quor::testing
