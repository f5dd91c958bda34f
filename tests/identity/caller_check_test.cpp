/*
 * Checks how a caller is authenticated and authorized. authorize_caller_identity validates the
 * envelope, then the bearer header, then the token, then the match between token and envelope, and
 * reports the first step that fails. authorize_admin adds a scope requirement on top of that, and
 * has_admin_scope and has_global_admin_scope decide scope membership by exact string.
 * authorize_token_owner and check_identity_tenant_scope are pure checks on values. SetUp writes
 * tokens straight into the registry against the fixture's clock, so expiry is exact to the
 * millisecond.
 */
#include "services/common/caller_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "identity/identity_fixture.h"
#include "services/common/token_registry.h"

namespace quor::testing {
namespace {

using runtime::authorize_admin;
using runtime::authorize_caller_identity;
using runtime::authorize_token_owner;
using runtime::check_identity_tenant_scope;
using runtime::has_admin_scope;
using runtime::has_global_admin_scope;

// Tokens are found by digest, so a copy of this text in upper case is an unknown token.
constexpr const char* kToken = "quor_tok_0123456789abcdef0123456789abcdef";

// A null envelope pointer is passed when `envelope` is empty; `code` and `message` are the
// expected error.
struct CallerCase {
  const char* name;
  std::optional<v1::Envelope> envelope;
  std::optional<std::string> authorization;  // nothing: no entry at all
  const char* code;                          // "" when the check passes
  const char* message;
};

class CallerCheckTest : public IdentityFixture, public ::testing::Test {
 protected:
  // kToken is live for an hour with only the reader scope; "expired" gets a lifetime of 0, so it
  // expires at the current millisecond; "global" carries platform.admin.
  void SetUp() override {
    add_token(kToken, "t1", "alice", {"reader"});
    add_token("quor_tok_expired", "t1", "alice", {}, 0);
    add_token("quor_tok_global", "t1", "root", {"platform.admin"});
    // Entered by hand because add_token cannot set the revoked flag; it is unexpired, so only the
    // flag refuses it.
    runtime::BearerToken revoked;
    revoked.tenant_id = "t1";
    revoked.principal_id = "alice";
    revoked.expires_at_unix_ms = clock->now_unix_ms() + 1000;
    revoked.revoked = true;
    state().tokens->insert_or_assign(runtime::token_digest("quor_tok_revoked"), revoked);
  }
};

// Each row fails at exactly one step, which fixes the order: envelope before header, header syntax
// before token lookup, and token state before the principal and tenant match; the last four rows
// show a doubled space, a scheme in mixed case followed by a tab, and a padded principal are all
// accepted.
TEST_F(CallerCheckTest, CallerCheckStepsInOrder) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const CallerCase cases[] = {
      {"no envelope", std::nullopt, bearer, "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope"},
      {"tenant with colon", envelope("t:1", "alice"), bearer, "QUOR_INVALID_TENANT",
       "tenant_id contains reserved delimiter ':'"},
      {"blank principal", envelope("t1", "  "), bearer, "QUOR_UNAUTHENTICATED",
       "principal and tenant are required in envelope"},
      {"no authorization", envelope("t1", "alice"), std::nullopt, "QUOR_UNAUTHENTICATED",
       "authorization bearer token is required"},
      {"DEL byte", envelope("t1", "alice"), bearer + "\x7f", "QUOR_UNAUTHENTICATED",
       "authorization header must be valid ASCII"},
      {"word alone", envelope("t1", "alice"), "Bearer", "QUOR_UNAUTHENTICATED",
       "authorization header must be in format: Bearer <token>"},
      {"three words", envelope("t1", "alice"), bearer + " extra", "QUOR_UNAUTHENTICATED",
       "authorization header must be in format: Bearer <token>"},
      {"other scheme", envelope("t1", "alice"), std::string("Basic ") + kToken,
       "QUOR_UNAUTHENTICATED", "authorization header must be in format: Bearer <token>"},
      {"unknown token", envelope("t1", "alice"), "Bearer quor_tok_nope", "QUOR_UNAUTHENTICATED",
       "authorization bearer token is invalid"},
      {"token in other case", envelope("t1", "alice"),
       "Bearer QUOR_TOK_0123456789ABCDEF0123456789ABCDEF", "QUOR_UNAUTHENTICATED",
       "authorization bearer token is invalid"},
      {"expires this millisecond", envelope("t1", "alice"), "Bearer quor_tok_expired",
       "QUOR_UNAUTHENTICATED", "authorization bearer token is expired or revoked"},
      {"revoked flag", envelope("t1", "alice"), "Bearer quor_tok_revoked", "QUOR_UNAUTHENTICATED",
       "authorization bearer token is expired or revoked"},
      {"other principal", envelope("t1", "bob"), bearer, "QUOR_FORBIDDEN",
       "bearer token principal does not match envelope principal"},
      {"other tenant", envelope("t2", "alice"), bearer, "QUOR_FORBIDDEN",
       "bearer token tenant does not match envelope tenant"},
      {"two spaces", envelope("t1", "alice"), std::string("Bearer  ") + kToken, "", ""},
      {"mixed case and tab", envelope("t1", "alice"), std::string("bEaReR\t") + kToken, "", ""},
      {"padded principal", envelope("t1", " alice "), bearer, "", ""},
      {"global admin in other tenant", envelope("t9", "root"), "Bearer quor_tok_global", "", ""},
  };
  for (const CallerCase& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::OperationContext call;
    // Without an authorization value the call context stays default, with no entry at all.
    if (c.authorization) call = call_with_authorization(*c.authorization);
    const auto result = authorize_caller_identity(ctx, c.envelope ? &*c.envelope : nullptr, call);
    // An empty expected code means the check must pass.
    if (*c.code == '\0') {
      ASSERT_TRUE(result.ok()) << result.error->message();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), c.code);
    EXPECT_EQ(result.error->message(), c.message);
    // No refusal of the caller is retryable.
    EXPECT_FALSE(result.error->retryable());
  }
}

// The identity takes the trimmed envelope values, t9 and root, while the token copy keeps the
// token's own tenant t1.
TEST_F(CallerCheckTest, IdentityCarriesTrimmedEnvelopeAndTokenCopy) {
  const auto envelope_value = envelope(" t9 ", " root ");
  const auto result = authorize_caller_identity(ctx, &envelope_value,
                                                call_with_authorization("Bearer quor_tok_global"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.identity.tenant_id, "t9");
  EXPECT_EQ(result.identity.principal_id, "root");
  EXPECT_EQ(result.identity.token.tenant_id, "t1");
}

// A reader-only token is refused, while the global admin token passes for tenant t5 even though it
// was issued in t1.
TEST_F(CallerCheckTest, AdminCheckNeedsAdminOrGlobalScope) {
  const auto alice = envelope("t1", "alice");
  const auto refused = authorize_admin(ctx, &alice, bearer_call(kToken));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->code(), "QUOR_FORBIDDEN");
  EXPECT_EQ(refused.error->message(), "admin scope is required for admin operation");

  const auto root = envelope("t5", "root");
  EXPECT_TRUE(authorize_admin(ctx, &root, bearer_call("quor_tok_global")).ok());
}

// Only exact entries count: "*" grants both, the admin and global sets otherwise do not overlap,
// different case or padding grants nothing, and one matching entry among others is enough.
TEST(ScopeSets, MembershipIsExactBytes) {
  struct Case {
    std::vector<std::string> scopes;
    bool admin;
    bool global;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"*"}, true, true},
      {{"admin"}, true, false},
      {{"tenant.admin"}, true, false},
      {{"identity.admin"}, true, false},
      {{"platform.admin"}, false, true},
      {{"tenant.admin.global"}, false, true},
      {{"identity.admin.global"}, false, true},
      {{"Admin", " admin", "admin "}, false, false},
      {{"reader", "admin"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scopes));
    EXPECT_EQ(has_admin_scope(c.scopes), c.admin);
    EXPECT_EQ(has_global_admin_scope(c.scopes), c.global);
  }
}

TEST(TokenOwnerRule, OwnTokensOrAdminWithinOwnTenant) {
  runtime::BearerToken plain;
  plain.tenant_id = "t1";
  plain.principal_id = "alice";
  runtime::BearerToken admin = plain;
  admin.scopes = {"admin"};
  runtime::BearerToken global_elsewhere = plain;
  global_elsewhere.scopes = {"platform.admin"};
  struct Case {
    const char* name;
    const char* caller_tenant;
    const char* caller_principal;
    const runtime::BearerToken* own;
    const char* target_tenant;
    const char* target_principal;
    const char* message;  // "" when allowed
  };
  // A global scope does not let the caller's tenant differ from the token's, and an admin scope
  // does not reach a target in another tenant; refusals are checked by message only.
  const Case cases[] = {
      {"own token", "t1", "alice", &plain, "t1", "alice", ""},
      {"admin on another principal", "t1", "alice", &admin, "t1", "bob", ""},
      {"no principal", "t1", "", &plain, "t1", "alice",
       "principal and tenant are required in envelope"},
      {"global scope naming another tenant", "t2", "alice", &global_elsewhere, "t2", "alice",
       "presented token does not match caller identity"},
      {"target without tenant", "t1", "alice", &plain, "", "alice",
       "target token ownership scope is invalid"},
      {"target in another tenant", "t1", "alice", &admin, "t2", "alice",
       "caller tenant does not match token tenant"},
      {"another principal without admin", "t1", "alice", &plain, "t1", "bob",
       "caller is not token owner and presented token has no admin scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = authorize_token_owner(c.caller_tenant, c.caller_principal, *c.own,
                                             c.target_tenant, c.target_principal);
    if (*c.message == '\0') {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->message(), c.message);
    }
  }
}

// Equal tenants pass only when they are non-empty, and no trimming is done, so "t1" and " t1"
// differ.
TEST(IdentityTenantScope, BothNonEmptyAndEqual) {
  EXPECT_EQ(check_identity_tenant_scope("t1", "t1"), nullptr);
  for (const auto& [caller, requested] :
       {std::pair{"", ""}, std::pair{"t1", "t2"}, std::pair{"t1", " t1"}}) {
    const auto error = check_identity_tenant_scope(caller, requested);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), "QUOR_FORBIDDEN");
    EXPECT_EQ(error->message(), "tenant scope mismatch for identity operation");
  }
}

}  // namespace
}  // namespace quor::testing
