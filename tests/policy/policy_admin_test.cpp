// The Policy service's administration in-process: policies per tenant, overrides that evaluation
// applies, the emptying of the evaluation cache, and every refusal in its order.

#include "services/policy/policy_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "services/policy/policy_evaluation.h"
#include "services/policy/policy_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

namespace policy = runtime::policy;

// Drives the policy administration handlers in-process through a StateFixture whose clock starts
// at kNow, so timestamps and expiry instants can be compared exactly. The PolicyAdmin fixture
// wraps each handler: it builds the request, puts it in a tenant envelope with with_envelope and
// runs it through call_unary against the fixture's shared context, so every call in a test works
// on the same runtime state. Overrides made through the handlers are then observed through
// evaluate_policy and directly in the policy state's override map, override index and evaluation
// cache. Refusal cases are gathered first and checked in one loop, and each test ends by checking
// that refused calls changed nothing.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The name is derived from the id, so two calls with the same arguments serialize to identical
// bytes, which the comparison of a stored rule relies on.
v1::PolicyRule rule(const std::string& id, std::int32_t priority) {
  v1::PolicyRule r;
  r.set_rule_id(id);
  r.set_rule_name("name-" + id);
  r.set_effect("deny");
  r.set_action("invoke");
  r.set_condition("anything");
  r.set_priority(priority);
  r.set_enabled(true);
  return r;
}

class PolicyAdmin : public ::testing::Test {
 public:
  StateFixture f{{}, kNow};

  // Failures are reported through non-fatal expectations, so the caller still receives whatever
  // policy_id the reply holds and the test carries on.
  std::string create_policy(const std::string& tenant, const std::string& name,
                            std::vector<v1::PolicyRule> rules = {}) {
    v1::CreatePolicyRequest r;
    r.set_name(name);
    for (auto& x : rules) *r.add_rules() = x;
    const auto reply = call_unary(f.ctx, policy::handle_create_policy, with_envelope(r, tenant));
    EXPECT_FALSE(reply.has_error()) << reply.error().code();
    EXPECT_EQ(reply.header().status(), "completed");
    return reply.policy_id();
  }
  v1::GetPolicyResponse get_policy(const std::string& tenant, const std::string& id) {
    v1::GetPolicyRequest r;
    r.set_policy_id(id);
    return call_unary(f.ctx, policy::handle_get_policy, with_envelope(r, tenant));
  }
  v1::UpdatePolicyResponse update_policy(const std::string& tenant, const std::string& id,
                                         std::vector<v1::PolicyRule> rules) {
    v1::UpdatePolicyRequest r;
    r.set_policy_id(id);
    for (auto& x : rules) *r.add_rules() = x;
    return call_unary(f.ctx, policy::handle_update_policy, with_envelope(r, tenant));
  }
  // Sorted so that assertions do not depend on the order in which the handler lists policies.
  std::vector<std::string> list_names(const std::string& tenant, std::int32_t limit) {
    v1::ListPoliciesRequest r;
    r.set_limit(limit);
    const auto reply = call_unary(f.ctx, policy::handle_list_policies, with_envelope(r, tenant));
    std::vector<std::string> names;
    for (const auto& p : reply.policies()) names.push_back(p.name());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every override made here names the ability "cam", the same ability invoke_allowed evaluates,
  // so it matches that evaluation when tenant, action and node also match. The default of 60
  // seconds gives an expiry of kNow + 60000 ms.
  v1::CreateOverrideResponse create_override(const std::string& tenant, const std::string& action,
                                             const std::string& node, const std::string& effect,
                                             std::int64_t seconds = 60) {
    v1::CreateOverrideRequest r;
    r.set_action(action);
    r.set_node_id(node);
    r.set_ability_name("cam");
    r.set_effect(effect);
    r.set_expires_in_seconds(seconds);
    r.set_reason("maintenance");
    return call_unary(f.ctx, policy::handle_create_override, with_envelope(r, tenant));
  }
  v1::RevokeOverrideResponse revoke(const std::string& tenant, const std::string& id) {
    v1::RevokeOverrideRequest r;
    r.set_override_id(id);
    return call_unary(f.ctx, policy::handle_revoke_override, with_envelope(r, tenant));
  }
  // At trust 3 the trust rules allow invoke, so a false result here can only come from an
  // override.
  bool invoke_allowed(const std::string& tenant, const std::string& node) {
    return policy::evaluate_policy(f.ctx, tenant, "invoke", node, "cam", 3).allowed();
  }
};

TEST_F(PolicyAdmin, PoliciesAreStoredUpdatedAndListedPerTenant) {
  const std::string id = create_policy("acme", "baseline", {rule("r1", 7), rule("r2", -1)});
  EXPECT_TRUE(id.starts_with("policy-"));
  // The id is the "policy-" prefix followed by exactly 32 more characters.
  EXPECT_EQ(id.size(), std::string("policy-").size() + 32);

  const auto got = get_policy("acme", id);
  ASSERT_FALSE(got.has_error());
  EXPECT_EQ(got.policy().policy_id(), id);
  EXPECT_EQ(got.policy().name(), "baseline");
  EXPECT_EQ(got.policy().tenant_id(), "acme");
  ASSERT_EQ(got.policy().rules_size(), 2);
  EXPECT_EQ(got.policy().rules(0).SerializeAsString(), rule("r1", 7).SerializeAsString());
  // Both times come from the fixture clock, which has not moved yet.
  EXPECT_EQ(got.policy().created_at_unix_ms(), kNow);
  EXPECT_EQ(got.policy().updated_at_unix_ms(), kNow);

  // The rules are replaced whole (here by none); name and creation time stay.
  f.clock->set(kNow + 5);
  EXPECT_FALSE(update_policy("acme", id, {}).has_error());
  const auto updated = get_policy("acme", id).policy();
  EXPECT_EQ(updated.rules_size(), 0);
  EXPECT_EQ(updated.name(), "baseline");
  EXPECT_EQ(updated.created_at_unix_ms(), kNow);
  EXPECT_EQ(updated.updated_at_unix_ms(), kNow + 5);

  create_policy("acme", "second");
  create_policy("globex", "theirs");
  // A limit of zero or below lists all of the tenant's policies; globex's policy never appears in
  // acme's list.
  EXPECT_EQ(list_names("acme", 0), (std::vector<std::string>{"baseline", "second"}));
  EXPECT_EQ(list_names("acme", -3), (std::vector<std::string>{"baseline", "second"}));
  // A positive limit caps the count; which of the two policies comes back is not checked.
  EXPECT_EQ(list_names("acme", 1).size(), 1u);
  EXPECT_EQ(list_names("globex", 5), std::vector<std::string>{"theirs"});
}

TEST_F(PolicyAdmin, OverridesAreAppliedReplacedAndRevoked) {
  put_node(f.state(), {.id = "n1", .tenant = "acme"});
  const auto first = create_override("acme", "invoke", "n1", "deny");
  ASSERT_FALSE(first.has_error());
  EXPECT_TRUE(first.override_id().starts_with("override-"));
  EXPECT_EQ(first.expires_at_unix_ms(), kNow + 60'000);
  EXPECT_FALSE(invoke_allowed("acme", "n1"));
  // Overrides are keyed by tenant, so the same node evaluated under another tenant still gets the
  // base verdict.
  EXPECT_TRUE(invoke_allowed("globex", "n1"));

  // The second override of the same combination replaces the first: revoking the first then
  // removes nothing and still succeeds.
  const auto second = create_override("acme", "invoke", "n1", "allow");
  EXPECT_TRUE(invoke_allowed("acme", "n1"));
  EXPECT_FALSE(revoke("acme", first.override_id()).has_error());
  // One override remains for the combination, and the index still holds the second one's id, so
  // revoking the superseded id left the live override alone.
  EXPECT_EQ(f.state().policy->overrides.size(), 1u);
  EXPECT_TRUE(f.state().policy->override_index.contains(second.override_id()));

  create_override("acme", "invoke", "n1", "deny");
  // This create's reply is discarded, so the live id is read from the override map under its key
  // of tenant, action, node and ability.
  const auto third_id =
      f.state().policy->overrides.get({"acme", "invoke", "n1", "cam"})->override_id;
  EXPECT_FALSE(revoke("acme", third_id).has_error());
  // Revoking the live id removes it from both the map and the index, and evaluation falls back to
  // the base allow.
  EXPECT_TRUE(f.state().policy->overrides.empty());
  EXPECT_FALSE(f.state().policy->override_index.contains(third_id));
  EXPECT_TRUE(invoke_allowed("acme", "n1"));
  // An id that never existed.
  EXPECT_FALSE(revoke("acme", "override-none").has_error());
}

TEST_F(PolicyAdmin, OverrideLifetimeIsAtLeastASecondAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Each call uses its own action, so none replaces another. Lifetimes of zero or below are raised
  // to one second: kNow + 1000.
  EXPECT_EQ(create_override("acme", "a", "", "deny", 0).expires_at_unix_ms(), kNow + 1000);
  EXPECT_EQ(create_override("acme", "b", "", "deny", -50).expires_at_unix_ms(), kNow + 1000);
  // kMax / 1000 seconds is 9223372036854775000 ms, which plus kNow exceeds the int64 range, so the
  // expiry is clamped to kMax instead of wrapping; kMax seconds already exceeds the range once
  // converted to milliseconds and clamps the same way.
  EXPECT_EQ(create_override("acme", "c", "", "deny", kMax / 1000).expires_at_unix_ms(), kMax);
  EXPECT_EQ(create_override("acme", "d", "", "deny", kMax).expires_at_unix_ms(), kMax);
}

TEST_F(PolicyAdmin, EverySuccessfulChangeEmptiesTheEvaluationCache) {
  auto& st = f.state();
  const std::string id = create_policy("acme", "p");
  const auto created = create_override("acme", "x", "", "deny");
  // Each change runs in turn; the evaluation at the top of every iteration refills the cache, so
  // each clear can be observed separately.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"create_policy", [&] { create_policy("acme", "q"); }},
      {"update_policy", [&] { update_policy("acme", id, {rule("r", 1)}); }},
      {"create_override", [&] { create_override("acme", "y", "", "allow"); }},
      {"revoke_override", [&] { revoke("acme", created.override_id()); }},
  };
  for (const auto& [name, change] : changes) {
    // Node n1 is not registered in this test, yet the evaluation still leaves a cached verdict.
    invoke_allowed("acme", "n1");
    ASSERT_FALSE(st.policy->eval_cache.empty());
    // The clear counter is read first so that exactly one clear per successful change is checked,
    // not only an empty cache.
    const std::uint64_t clears = st.policy->eval_cache_clears.load();
    change();
    EXPECT_TRUE(st.policy->eval_cache.empty()) << name;
    EXPECT_EQ(st.policy->eval_cache_size.load(), 0) << name;
    EXPECT_EQ(st.policy->eval_cache_clears.load(), clears + 1) << name;
  }
  // A refused change leaves the cache alone.
  invoke_allowed("acme", "n1");
  // globex may not update acme's policy; this refusal neither empties the cache nor counts a
  // clear.
  EXPECT_TRUE(update_policy("globex", id, {}).has_error());
  EXPECT_FALSE(st.policy->eval_cache.empty());
}

// The call is deferred so that it runs inside the loop, after the setup in the test body, against
// the same fixture, and returns only the error part of the reply.
struct Refusal {
  std::string name;
  std::function<v1::Error(PolicyAdmin&)> call;
  std::string code;
  std::string message;
};

TEST_F(PolicyAdmin, RefusalsInTheirOrder) {
  put_node(f.state(), {.id = "theirs", .tenant = "globex"});
  const std::string policy_id = create_policy("acme", "p");
  // globex's deny override on invoke with an empty node id; it must survive acme's attempt to
  // revoke it below.
  const std::string their_override = create_override("globex", "invoke", "", "deny").override_id();
  const std::vector<Refusal> refusals = {
      // The tenant comes first: before any lookup.
      {"create_policy_without_envelope",
       [](PolicyAdmin& t) {
         // No envelope at all, so the request carries no tenant.
         return call_unary(t.f.ctx, policy::handle_create_policy, v1::CreatePolicyRequest{})
             .error();
       },
       "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"update_blank_tenant_unknown_policy",
       [](PolicyAdmin& t) { return t.update_policy("  ", "policy-none", {}).error(); },
       "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"get_unknown", [](PolicyAdmin& t) { return t.get_policy("acme", "policy-none").error(); },
       "QUOR_POLICY_NOT_FOUND", "policy not found"},
      {"update_unknown",
       [](PolicyAdmin& t) { return t.update_policy("acme", "policy-none", {}).error(); },
       "QUOR_POLICY_NOT_FOUND", "policy not found"},
      {"get_other_tenants",
       [&policy_id](PolicyAdmin& t) { return t.get_policy("globex", policy_id).error(); },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"update_other_tenants",
       [&policy_id](PolicyAdmin& t) { return t.update_policy("globex", policy_id, {}).error(); },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"list_without_tenant",
       [](PolicyAdmin& t) {
         // Listing with no envelope is refused before anything is listed.
         return call_unary(t.f.ctx, policy::handle_list_policies, v1::ListPoliciesRequest{})
             .error();
       },
       "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"override_on_other_tenants_node",
       [](PolicyAdmin& t) {
         // The target node is registered to globex, so acme may not place an override on it, even
         // with a valid action and effect.
         return t.create_override("acme", "invoke", "theirs", "allow").error();
       },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"revoke_other_tenants_override",
       [&their_override](PolicyAdmin& t) { return t.revoke("acme", their_override).error(); },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
  };
  // Each refusal is expected as a non-retryable error with a fixed code and message and no context
  // entries.
  for (const Refusal& r : refusals) {
    const v1::Error error = r.call(*this);
    EXPECT_EQ(error.code(), r.code) << r.name;
    EXPECT_EQ(error.message(), r.message) << r.name;
    EXPECT_FALSE(error.retryable()) << r.name;
    EXPECT_TRUE(error.context().empty()) << r.name;
  }
  // Nothing changed: the policy keeps its rules-less state, the other tenant's override lives.
  EXPECT_EQ(get_policy("acme", policy_id).policy().updated_at_unix_ms(), kNow);
  // globex's deny override still applies to globex's own evaluation with the empty node id, so
  // acme's revoke removed nothing.
  EXPECT_FALSE(invoke_allowed("globex", ""));
  EXPECT_EQ(f.state().policy->overrides.size(), 1u);
  // A node that is not registered may be named.
  EXPECT_FALSE(create_override("acme", "invoke", "unknown-node", "deny").has_error());
}

}  // namespace
}  // namespace quor::testing
