/*
 * Tests the tenant handlers for create, get and update. Each is called with a request built by
 * tenant_request and a call context carrying a bearer token from the fixture. SetUp registers four
 * tokens for one tenant that differ only in principal and scopes, so tests can tell which scopes
 * admit an admin operation. The refusal table fixes the order in which the tenant id, the token
 * and the tenant scope are checked. The lifecycle test traces how an update merges into a stored
 * tenant.
 */
#include "services/identity/tenants.h"

#include <gtest/gtest.h>

#include "identity/identity_fixture.h"
#include "services/identity/identity_state.h"

namespace quor::testing {
namespace {

using runtime::identity::handle_create_tenant;
using runtime::identity::handle_get_tenant;
using runtime::identity::handle_update_tenant;

// Fills the envelope and tenant id common to the tenant request types. Request must provide
// mutable_envelope and set_tenant_id.
template <typename Request>
Request tenant_request(const v1::Envelope& env, const std::string& tenant_id) {
  Request request;
  *request.mutable_envelope() = env;
  request.set_tenant_id(tenant_id);
  return request;
}

class TenantsTest : public IdentityFixture, public ::testing::Test {
 protected:
  // Every token belongs to tenant "acme", with scopes "admin", "read", "platform.admin" and "*"
  // respectively.
  void SetUp() override {
    add_token("quor_tok_admin", "acme", "root", {"admin"});
    add_token("quor_tok_reader", "acme", "ann", {"read"});
    add_token("quor_tok_platform", "acme", "ops", {"platform.admin"});
    add_token("quor_tok_star", "acme", "star", {"*"});
  }
};

TEST_F(TenantsTest, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    v1::Envelope envelope;
    const char* tenant_id;
    std::optional<const char*> token;
    const char* code;
    const char* message;
  };
  // A ':' in the tenant id is refused even with no token, so the id check comes first. A blank " "
  // counts as missing, yet " acme" is compared untrimmed and does not match.
  const Case cases[] = {
      {"request tenant checked before authentication", envelope("acme", "root"), "a:b",
       std::nullopt, "QUOR_INVALID_TENANT", "tenant_id contains reserved delimiter ':'"},
      {"empty request tenant", envelope("acme", "root"), " ", "quor_tok_admin",
       "QUOR_INVALID_TENANT", "tenant_id is required"},
      {"no authorization", envelope("acme", "root"), "acme", std::nullopt, "QUOR_UNAUTHENTICATED",
       "authorization bearer token is required"},
      {"other tenant named", envelope("acme", "root"), "other", "quor_tok_admin", "QUOR_FORBIDDEN",
       "tenant scope mismatch for identity operation"},
      {"global admin naming two tenants", envelope("zeta", "ops"), "acme", "quor_tok_platform",
       "QUOR_FORBIDDEN", "tenant scope mismatch for identity operation"},
      {"padded request tenant", envelope("acme", "root"), " acme", "quor_tok_admin",
       "QUOR_FORBIDDEN", "tenant scope mismatch for identity operation"},
  };
  // Get and create run with the same inputs and must give the same message, so both handlers apply
  // these checks alike.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::OperationContext call_context;
    if (c.token) call_context = bearer_call(*c.token);
    const auto got =
        call(handle_get_tenant, tenant_request<v1::GetTenantRequest>(c.envelope, c.tenant_id),
             call_context);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    // A refused call still completes: the refusal lives in the error field, not in the header
    // status.
    EXPECT_EQ(got.header().status(), "completed");
    const auto created =
        call(handle_create_tenant, tenant_request<v1::CreateTenantRequest>(c.envelope, c.tenant_id),
             c.token ? bearer_call(*c.token) : runtime::OperationContext{});
    EXPECT_EQ(created.error().message(), c.message);
  }
  // No refusal may have created a tenant.
  EXPECT_EQ(state().identity->tenants.size(), 0u);
}

TEST_F(TenantsTest, CreateAndUpdateNeedAnAdminScope) {
  struct Case {
    const char* token;
    const char* principal;
    bool allowed;
  };
  // The "platform.admin" scope does not count as admin here while "*" does, so only the last case
  // creates and updates the tenant.
  for (const Case c :
       {Case{"quor_tok_reader", "ann", false}, Case{"quor_tok_platform", "ops", false},
        Case{"quor_tok_star", "star", true}}) {
    SCOPED_TRACE(c.token);
    const auto created =
        call(handle_create_tenant,
             tenant_request<v1::CreateTenantRequest>(envelope("acme", c.principal), "acme"),
             bearer_call(c.token));
    const auto updated =
        call(handle_update_tenant,
             tenant_request<v1::UpdateTenantRequest>(envelope("acme", c.principal), "acme"),
             bearer_call(c.token));
    if (c.allowed) {
      EXPECT_FALSE(created.has_error());
      EXPECT_FALSE(updated.has_error());
    } else {
      EXPECT_EQ(created.error().message(),
                "creating tenant requires admin scope on presented token");
      EXPECT_EQ(updated.error().message(),
                "updating tenant requires admin scope on presented token");
    }
  }
}

TEST_F(TenantsTest, LifecycleKeepsCreationAndMergesUpdates) {
  const std::int64_t t1 = clock->now_unix_ms();
  auto create = tenant_request<v1::CreateTenantRequest>(envelope("acme", "root"), "acme");
  create.set_display_name("Acme");
  (*create.mutable_quota())["cpu"] = "4";
  (*create.mutable_quota())["mem"] = "8G";
  (*create.mutable_policy_overrides())["p"] = "1";
  const auto created = call(handle_create_tenant, create, bearer_call("quor_tok_admin"));
  ASSERT_FALSE(created.has_error());
  EXPECT_EQ(created.tenant_id(), "acme");
  // created_at is the clock time at which the create ran.
  EXPECT_EQ(created.created_at_unix_ms(), t1);

  auto duplicate = create;
  duplicate.set_display_name("Other");
  clock->set(t1 + 5);
  const auto again = call(handle_create_tenant, duplicate, bearer_call("quor_tok_admin"));
  EXPECT_EQ(again.error().code(), "QUOR_TENANT_ALREADY_EXISTS");
  EXPECT_EQ(again.error().message(), "tenant already exists");
  // A duplicate create does not echo the stored tenant, so created_at stays 0, and the stored
  // display name keeps "Acme", as the read below shows.
  EXPECT_EQ(again.created_at_unix_ms(), 0);

  const std::int64_t t2 = t1 + 10;
  clock->set(t2);
  auto update = tenant_request<v1::UpdateTenantRequest>(envelope("acme", "root"), "acme");
  (*update.mutable_quota())["cpu"] = "16";
  (*update.mutable_quota())["gpu"] = "1";
  const auto updated = call(handle_update_tenant, update, bearer_call("quor_tok_admin"));
  EXPECT_EQ(updated.updated_at_unix_ms(), t2);

  const auto got =
      call(handle_get_tenant, tenant_request<v1::GetTenantRequest>(envelope("acme", "ann"), "acme"),
           bearer_call("quor_tok_reader"));
  ASSERT_FALSE(got.has_error());
  // The display name stays "Acme" because the update left it empty. created_at keeps t1 while
  // updated_at moves to t2.
  EXPECT_EQ(got.display_name(), "Acme");
  EXPECT_EQ(got.quota().size(), 3u);
  EXPECT_EQ(got.quota().at("cpu"), "16");
  EXPECT_EQ(got.quota().at("mem"), "8G");
  EXPECT_EQ(got.quota().at("gpu"), "1");
  EXPECT_EQ(got.policy_overrides().at("p"), "1");
  EXPECT_EQ(got.created_at_unix_ms(), t1);
  EXPECT_EQ(got.updated_at_unix_ms(), t2);

  // A blank display name replaces; an empty one keeps; an empty update still moves the time.
  clock->set(t2 + 1);
  // Clearing the quota in the request does not clear the stored quota, which still has three
  // entries afterwards.
  update.clear_quota();
  update.set_display_name(" ");
  call(handle_update_tenant, update, bearer_call("quor_tok_admin"));
  clock->set(t2 + 2);
  update.set_display_name("");
  call(handle_update_tenant, update, bearer_call("quor_tok_admin"));
  const auto last = state().identity->tenants.get("acme");
  EXPECT_EQ(last->display_name, " ");
  EXPECT_EQ(last->updated_at_unix_ms, t2 + 2);
  EXPECT_EQ(last->quota.size(), 3u);
}

TEST_F(TenantsTest, UnknownTenantIsNotFoundAndNotCreated) {
  const auto got = call(handle_get_tenant,
                        tenant_request<v1::GetTenantRequest>(envelope("acme", "root"), "acme"),
                        bearer_call("quor_tok_admin"));
  EXPECT_EQ(got.error().code(), "QUOR_TENANT_NOT_FOUND");
  EXPECT_EQ(got.error().message(), "tenant not found");
  const auto updated =
      call(handle_update_tenant,
           tenant_request<v1::UpdateTenantRequest>(envelope("acme", "root"), "acme"),
           bearer_call("quor_tok_admin"));
  EXPECT_EQ(updated.error().code(), "QUOR_TENANT_NOT_FOUND");
  // The update reply for an unknown tenant carries no timestamp, and the update does not create
  // the tenant.
  EXPECT_EQ(updated.updated_at_unix_ms(), 0);
  EXPECT_FALSE(state().identity->tenants.contains("acme"));
}

}  // namespace
}  // namespace quor::testing
