// Policy evaluation: the trust rules, overrides over cached verdicts, the cache's time to live,
// the bounded cache and decision log, and the figures kept per tenant.

#include "services/policy/policy_evaluation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "services/policy/policy_state.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

using runtime::PolicyOverride;
using runtime::PolicyOverrideKey;
using runtime::policy::evaluate_policy;

// Calls evaluate_policy directly against fixtures built with a chosen cache time to live, capacity
// and latency sample size, then inspects the policy state. Overrides are written straight into the
// override map and its id index, bypassing the admin handlers, so their expiry can be set to any
// instant. The tests follow one evaluation through the override lookup, the cache keyed by tenant,
// action, node, ability and trust, the decision log and the per-tenant figures, each of them
// bounded by the config values passed in.
constexpr std::int64_t kEvaluationNow = 1'700'000'000'000;

// In the tests below, policy_cache_capacity bounds both the evaluation cache and the decision log,
// and a time to live of 0 leaves the cache empty.
runtime::RuntimeConfig policy_config(std::int64_t ttl_ms, std::uint64_t capacity = 4096,
                                     std::uint64_t samples = 2048) {
  runtime::RuntimeConfig config;
  config.policy_cache_ttl_ms = ttl_ms;
  config.policy_cache_capacity = capacity;
  config.policy_latency_sample_size = samples;
  return config;
}

std::vector<std::string> reasons_of(const v1::PolicyDecision& d) {
  return {d.reasons().begin(), d.reasons().end()};
}

// Writes both structures that evaluation reads: the override under its full key, and the index
// entry from id to tenant. A later call with the same key replaces the override.
void put_override(runtime::RuntimeState& st, const PolicyOverrideKey& key, const std::string& id,
                  const std::string& effect, std::int64_t expires_at) {
  st.policy->overrides.insert_or_assign(
      key, PolicyOverride{id, "temporary-override", effect, "", expires_at});
  st.policy->override_index.insert_or_assign(id, std::get<0>(key));
}

// Returns null when the tenant has no figures, so a test can check that a tenant's figures were
// dropped.
std::shared_ptr<runtime::PolicyStats> stats_of(runtime::RuntimeState& st, const std::string& t) {
  return st.policy->policy_stats.get(t).value_or(nullptr);
}

TEST(PolicyEvaluation, TrustRules) {
  struct Case {
    std::string action;
    std::int32_t trust;
    bool allowed;
    std::vector<std::string> reasons;
  };
  // Install needs trust 5 and admin needs trust 4. Invoke and invoke_stream pass even at trust 0
  // or 1, and other action texts, including a differently cased "Admin", match no rule.
  const std::vector<Case> cases = {
      {"invoke", 0, true, {}},
      {"invoke_stream", 1, true, {}},
      {"install", 4, false, {"TRUST_LEVEL_TOO_LOW"}},
      {"install", 5, true, {}},
      {"admin", 3, false, {"ADMIN_SCOPE_REQUIRES_ELEVATED_TRUST"}},
      {"admin", 4, true, {}},
      // The rules name their actions exactly.
      {"reinstall", 1, true, {}},
      {"Admin", 1, true, {}},
  };
  StateFixture f(policy_config(500), kEvaluationNow);
  for (const Case& c : cases) {
    const v1::PolicyDecision d = evaluate_policy(f.ctx, "acme", c.action, "n1", "cam", c.trust);
    EXPECT_EQ(d.allowed(), c.allowed) << c.action << " " << c.trust;
    EXPECT_EQ(reasons_of(d), c.reasons) << c.action << " " << c.trust;
    EXPECT_TRUE(d.metadata().empty());
    EXPECT_TRUE(d.decision_id().starts_with("decision-")) << d.decision_id();
  }
}

TEST(PolicyEvaluation, LiveOverridesForceTheVerdictAlsoOverCachedOnes) {
  StateFixture f(policy_config(500), kEvaluationNow);
  auto& st = f.state();
  put_override(st, {"acme", "install", "n1", "cam"}, "override-a", "allow", kEvaluationNow + 1000);
  // An allow override lifts the install denial at trust 2 and leaves no reasons.
  const auto allowed = evaluate_policy(f.ctx, "acme", "install", "n1", "cam", 2);
  EXPECT_TRUE(allowed.allowed());
  EXPECT_TRUE(allowed.reasons().empty());

  // The base verdict is cached before the deny override appears; the override still applies,
  // once, to every later evaluation.
  EXPECT_TRUE(evaluate_policy(f.ctx, "acme", "invoke", "n1", "cam", 3).allowed());
  // The invoke verdict at trust 3 was cached as allowed just above; the deny override written now
  // must still win.
  put_override(st, {"acme", "invoke", "n1", "cam"}, "override-d", "deny", kEvaluationNow + 1000);
  for (int i = 0; i < 2; ++i) {
    const auto denied = evaluate_policy(f.ctx, "acme", "invoke", "n1", "cam", 3);
    EXPECT_FALSE(denied.allowed());
    EXPECT_EQ(reasons_of(denied), std::vector<std::string>{"OVERRIDE_DENY"});
  }
  // Both denied evaluations were cache hits, so the override is applied over the cached verdict on
  // each read.
  EXPECT_EQ(stats_of(st, "acme")->cache_hits.load(), 2u);

  // A deny over a denying rule keeps both reasons; an unknown effect changes nothing; the
  // override binds only its exact combination.
  put_override(st, {"acme", "admin", "n1", "cam"}, "override-x", "deny", kEvaluationNow + 1000);
  EXPECT_EQ(reasons_of(evaluate_policy(f.ctx, "acme", "admin", "n1", "cam", 1)),
            (std::vector<std::string>{"ADMIN_SCOPE_REQUIRES_ELEVATED_TRUST", "OVERRIDE_DENY"}));
  // Upper-case "ALLOW" replaces override-a but is not taken as allow, so the base install denial
  // comes back.
  put_override(st, {"acme", "install", "n1", "cam"}, "override-b", "ALLOW", kEvaluationNow + 1000);
  EXPECT_FALSE(evaluate_policy(f.ctx, "acme", "install", "n1", "cam", 2).allowed());
  // Node n2 and tenant globex do not match the deny override's key.
  EXPECT_TRUE(evaluate_policy(f.ctx, "acme", "invoke", "n2", "cam", 3).allowed());
  EXPECT_TRUE(evaluate_policy(f.ctx, "globex", "invoke", "n1", "cam", 3).allowed());
}

TEST(PolicyEvaluation, AnExpiredOverrideIsIgnoredAndRemoved) {
  StateFixture f(policy_config(500), kEvaluationNow);
  auto& st = f.state();
  const PolicyOverrideKey key{"acme", "invoke", "n1", "cam"};
  // An expiry equal to the current time counts as expired.
  put_override(st, key, "override-old", "deny", kEvaluationNow);
  EXPECT_TRUE(evaluate_policy(f.ctx, "acme", "invoke", "n1", "cam", 3).allowed());
  // The evaluation that finds the override expired also removes it from both the map and the
  // index.
  EXPECT_FALSE(st.policy->overrides.contains(key));
  EXPECT_FALSE(st.policy->override_index.contains("override-old"));
}

TEST(PolicyEvaluation, CachedVerdictsLiveForTheTimeToLive) {
  StateFixture f(policy_config(500), kEvaluationNow);
  auto& st = f.state();
  const auto first = evaluate_policy(f.ctx, "acme", "install", "n1", "cam", 2);
  // Exactly 500 ms later is still within the time to live: a cache hit, yet with a fresh decision
  // id.
  f.clock->set(kEvaluationNow + 500);
  const auto second = evaluate_policy(f.ctx, "acme", "install", "n1", "cam", 2);
  EXPECT_NE(first.decision_id(), second.decision_id());
  EXPECT_EQ(reasons_of(second), std::vector<std::string>{"TRUST_LEVEL_TOO_LOW"});
  auto stats = stats_of(st, "acme");
  EXPECT_EQ(stats->cache_misses.load(), 1u);
  EXPECT_EQ(stats->cache_hits.load(), 1u);

  // Older than the time to live: computed and stored again.
  f.clock->set(kEvaluationNow + 501);
  // At 501 ms the entry is past the time to live.
  evaluate_policy(f.ctx, "acme", "install", "n1", "cam", 2);
  EXPECT_EQ(stats->cache_misses.load(), 2u);
  EXPECT_EQ(stats->evaluations.load(), 3u);
  // The recomputed entry's stored time replaces the old one.
  EXPECT_EQ(st.policy->eval_cache.get({"acme", "install", "n1", "cam", 2})->cached_at_unix_ms,
            kEvaluationNow + 501);
}

TEST(PolicyEvaluation, TextsThatWouldJoinAlikeKeepTheirOwnCacheEntries) {
  StateFixture f(policy_config(500), kEvaluationNow);
  // Joined with a unit separator both would read "acme\x1f" "admin\x1f" "x\x1f" "n\x1f" ...
  EXPECT_TRUE(evaluate_policy(f.ctx, "acme", "admin\x1fx", "n", "cam", 3).allowed());
  // An exact "admin" at trust 3 is denied; had the two keys shared an entry, this call would have
  // returned the cached allow.
  EXPECT_FALSE(evaluate_policy(f.ctx, "acme", "admin", "x\x1fn", "cam", 3).allowed());
}

TEST(PolicyEvaluation, WithoutACacheEveryEvaluationMissesButIsLogged) {
  // With a time to live of 0 nothing is cached, so every evaluation counts as a miss.
  StateFixture f(policy_config(0), kEvaluationNow);
  auto& st = f.state();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(evaluate_policy(f.ctx, "acme", "admin", "n1", "cam", 2).decision_id());
  }
  EXPECT_TRUE(st.policy->eval_cache.empty());
  EXPECT_EQ(stats_of(st, "acme")->cache_misses.load(), 3u);
  EXPECT_EQ(stats_of(st, "acme")->cache_hits.load(), 0u);
  // The decision log is filled whether or not the cache is used.
  const auto logged = st.policy->decisions.get(ids[2]);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->tenant_id, "acme");
  EXPECT_EQ(logged->action, "admin");
  EXPECT_EQ(logged->node_id, "n1");
  EXPECT_EQ(logged->ability_name, "cam");
  EXPECT_FALSE(logged->allowed);
  EXPECT_EQ(logged->reasons, std::vector<std::string>{"ADMIN_SCOPE_REQUIRES_ELEVATED_TRUST"});
  EXPECT_EQ(logged->decided_at_unix_ms, kEvaluationNow);
}

TEST(PolicyEvaluation, AFullLogDropsStaleDecisionsFirstThenAQuarter) {
  // Capacity 4 bounds the decision log here; the first three decisions are all made at kNow.
  StateFixture f(policy_config(500, 4), kEvaluationNow);
  auto& st = f.state();
  std::vector<std::string> old_ids;
  for (int i = 0; i < 3; ++i) {
    old_ids.push_back(evaluate_policy(f.ctx, "acme", "invoke", "n", "a", i).decision_id());
  }
  // The fourth fills the log: everything decided at or before now - 375 ms goes.
  f.clock->set(kEvaluationNow + 400);
  // At kNow + 400 the cutoff is kNow + 25, so the three earlier decisions, made at kNow, are stale
  // and dropped, leaving only the new one.
  const auto fresh = evaluate_policy(f.ctx, "acme", "invoke", "n", "a", 9).decision_id();
  EXPECT_EQ(st.policy->decisions.size(), 1u);
  EXPECT_TRUE(st.policy->decisions.contains(fresh));

  // Nothing stale: a quarter of the capacity (one) goes, whichever.
  for (int i = 0; i < 3; ++i) evaluate_policy(f.ctx, "acme", "invoke", "n", "b", i);
  // The log grows 1, 2, 3, and the next decision fills it again. None is stale, since all were
  // made at kNow + 400, after the kNow + 25 cutoff, so a single entry goes and 3 remain.
  EXPECT_EQ(st.policy->decisions.size(), 3u);
  EXPECT_EQ(st.policy->decisions_size.load(), 3);
}

TEST(PolicyEvaluation, AFullCacheMakesRoomBeforeStoring) {
  StateFixture f(policy_config(500, 2), kEvaluationNow);
  auto& st = f.state();
  // Three trust levels make three distinct cache keys against a capacity of 2.
  for (int trust = 0; trust < 3; ++trust) evaluate_policy(f.ctx, "acme", "invoke", "n", "a", trust);
  // Room was made before trust 2 was stored, so the newest entry is kept and the size counter
  // matches the map.
  EXPECT_EQ(st.policy->eval_cache.size(), 2u);
  EXPECT_TRUE(st.policy->eval_cache.contains({"acme", "invoke", "n", "a", 2}));
  EXPECT_EQ(st.policy->eval_cache_size.load(), 2);
}

TEST(PolicyEvaluation, FiguresPerTenantAreBounded) {
  StateFixture f(policy_config(500, 4096, 2), kEvaluationNow);
  auto& st = f.state();
  // An empty tenant records no figures at all.
  evaluate_policy(f.ctx, "", "invoke", "n", "a", 3);
  EXPECT_TRUE(st.policy->policy_stats.empty());

  for (int i = 0; i < 3; ++i) evaluate_policy(f.ctx, "acme", "invoke", "n", "a", 3);
  // With a sample size of 2, only two of the three latencies are kept.
  EXPECT_EQ(stats_of(st, "acme")->latencies_us.size(), 2u);

  // Past 1024 tenants the oldest loses its figures.
  for (int i = 0; i < 1024; ++i)
    evaluate_policy(f.ctx, "t" + std::to_string(i), "invoke", "", "", 3);
  // The 1024 new tenants plus acme would make 1025, one over the limit of 1024, so acme, the
  // oldest, is dropped, while t0, the first new one, stays.
  EXPECT_EQ(stats_of(st, "acme"), nullptr);
  EXPECT_NE(stats_of(st, "t0"), nullptr);
  EXPECT_EQ(st.policy->policy_stats.size(), 1024u);
}

}  // namespace
}  // namespace quor::testing
