/*
 * Computes one policy decision per call. A base verdict comes from the evaluation cache or from
 * two fixed trust rules, then an override for the same tenant, action, node and ability may force
 * it, then the decision is written to the log and counted in per-tenant figures. The evaluation
 * cache and the decision log share one capacity and one staleness cutoff, and each is trimmed by
 * trim_to_capacity alongside its own atomic size counter. An override found expired during
 * evaluation is removed here together with its index entry. Per-tenant stats are created on first
 * use and evicted oldest first once the tenant order list passes its limit.
 */
#include "services/policy/policy_evaluation.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ids.h"
#include "services/policy/policy_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::policy {

namespace {

// Once `size` reaches `capacity`: drops the entries dated at or before `cutoff`, then, when that
// was not enough, a quarter of the capacity in the map's order. Keeps `size` in step.
template <typename Map, typename DateOf>
void trim_to_capacity(Map& map, std::atomic<std::int64_t>& size, std::int64_t capacity,
                      std::int64_t cutoff, DateOf date_of) {
  // Below capacity nothing is scanned, so the full-map walks only run once the store is full.
  if (size.load(std::memory_order_relaxed) < capacity) return;
  std::size_t removed =
      map.remove_where([&](const auto&, const auto& entry) { return date_of(entry) <= cutoff; });
  size.fetch_sub(static_cast<std::int64_t>(removed), std::memory_order_relaxed);
  if (size.load(std::memory_order_relaxed) < capacity) return;
  // This is the ceiling of a quarter: capacity 10 gives 10 - 7 = 3, and capacity 1 gives 1 - 0 =
  // 1, so the second pass always removes at least one entry.
  std::int64_t quota = capacity - (3 * capacity) / 4;
  // The predicate counts the quota down and ignores dates, so the first quota entries in map order
  // go, fresh or not.
  removed = map.remove_where([&quota](const auto&, const auto&) { return quota-- > 0; });
  size.fetch_sub(static_cast<std::int64_t>(removed), std::memory_order_relaxed);
}

// The two trust rules; any other action passes them.
PolicyCacheEntry base_verdict(std::string_view action, std::int32_t trust_level) {
  PolicyCacheEntry verdict;
  // An install needs trust 5 or more and an admin action needs 4 or more. With trust 4, install is
  // denied and admin is allowed.
  if (action == "install" && trust_level <= 4) {
    verdict.reasons.emplace_back(kReasonTrustTooLow);
    verdict.allowed = false;
  }
  if (action == "admin" && trust_level <= 3) {
    verdict.reasons.emplace_back(kReasonAdminNeedsTrust);
    verdict.allowed = false;
  }
  return verdict;
}

// A live override forces the verdict; an expired one is dropped (unless it was replaced
// meanwhile) and changes nothing.
void apply_override(PolicyState& st, const PolicyOverrideKey& key, std::int64_t now, bool& allowed,
                    std::vector<std::string>& reasons) {
  const std::optional<PolicyOverride> found = st.overrides.get(key);
  if (!found) return;
  const PolicyOverride& o = *found;
  // An override counts as live only while its expiry is strictly after now; at equality it is
  // treated as expired.
  if (o.expires_at_unix_ms > now) {
    if (o.effect == "deny") {
      // The deny reason is added at most once, even if the reasons already hold it.
      if (std::find(reasons.begin(), reasons.end(), kReasonOverrideDeny) == reasons.end()) {
        reasons.emplace_back(kReasonOverrideDeny);
      }
      allowed = false;
    } else if (o.effect == "allow") {
      // An allow override wipes the base reasons, so a trust denial is fully reversed.
      reasons.clear();
      allowed = true;
    }
    return;
  }
  if (o.override_id.empty()) return;
  const bool removed = st.overrides
                           .erase_if(key,
                                     [&o](const PolicyOverride& stored) {
                                       return stored.override_id == o.override_id &&
                                              stored.expires_at_unix_ms == o.expires_at_unix_ms;
                                     })
                           .has_value();
  // The index entry is dropped only when this call actually removed the override.
  if (removed) st.override_index.erase(o.override_id);
}

void record_figures(PolicyState& st, const std::string& tenant, bool cache_hit,
                    std::uint64_t elapsed_us, std::size_t sample_size) {
  bool created = false;
  // The factory runs only when the tenant has no entry, which is what sets created. The returned
  // shared_ptr keeps the stats usable even if another call evicts the tenant below.
  const std::shared_ptr<PolicyStats> stats = st.policy_stats.with_entry_or_insert(
      tenant,
      [&created] {
        created = true;
        return std::make_shared<PolicyStats>();
      },
      [](std::shared_ptr<PolicyStats>& s) { return s; });
  stats->evaluations.fetch_add(1, std::memory_order_relaxed);
  (cache_hit ? stats->cache_hits : stats->cache_misses).fetch_add(1, std::memory_order_relaxed);
  {
    const std::lock_guard lock(stats->latencies_mu);
    while (stats->latencies_us.size() >= sample_size) stats->latencies_us.pop_front();
    stats->latencies_us.push_back(elapsed_us);
  }
  // Only a call that created the stats adds the tenant to the order list, so existing tenants are
  // not appended again.
  if (!created) return;
  // The order lock is taken only after the map's shard lock has been let go.
  std::vector<std::string> dropped;
  {
    const std::lock_guard lock(st.policy_stats_order.mu);
    auto& tenants = st.policy_stats_order.keys;
    tenants.push_back(tenant);
    // Popping from the front evicts the tenants whose stats were created earliest.
    while (tenants.size() > st.policy_stats_order.limit) {
      dropped.push_back(std::move(tenants.front()));
      tenants.pop_front();
    }
  }
  for (const std::string& old : dropped) st.policy_stats.erase(old);
}

}  // namespace

v1::PolicyDecision evaluate_policy(const RuntimeContext& ctx, std::string_view tenant_id,
                                   std::string_view action, std::string_view node_id,
                                   std::string_view ability_name, std::int32_t trust_level) {
  const auto started = std::chrono::steady_clock::now();
  const RuntimeConfig& config = ctx.state->config;
  PolicyState& st = *ctx.state->policy;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // A negative time to live becomes 0, which turns the cache off for both lookup and storage.
  const std::int64_t ttl = std::max<std::int64_t>(config.policy_cache_ttl_ms, 0);
  const auto capacity =
      static_cast<std::int64_t>(std::max<std::uint64_t>(config.policy_cache_capacity, 1));
  // Entries this old may go first when a store is full: three quarters of the time to live,
  // rounded down, computed without overflowing for any configured value.
  const std::int64_t stale_before = now - (ttl / 4 * 3 + ttl % 4 * 3 / 4);

  std::string tenant(tenant_id);
  // The cache key includes the claimed trust level, but the override key built below does not, so
  // an override applies at every trust level.
  const PolicyCacheKey cache_key{tenant, std::string(action), std::string(node_id),
                                 std::string(ability_name), trust_level};
  std::optional<PolicyCacheEntry> verdict;
  if (ttl > 0) {
    verdict = st.eval_cache.with_entry_read(
        cache_key, [now, ttl](const PolicyCacheEntry* e) -> std::optional<PolicyCacheEntry> {
          // A lookup misses when the entry is older than now - ttl. With now = 5000 and ttl =
          // 1000, an entry cached at 4000 still hits and one cached at 3999 misses.
          if (e == nullptr || e->cached_at_unix_ms < now - ttl) return std::nullopt;
          return *e;
        });
  }
  const bool cache_hit = verdict.has_value();
  if (!cache_hit) {
    verdict = base_verdict(action, trust_level);
    if (ttl > 0) {
      // The cache is trimmed before the new entry goes in, so the fresh verdict cannot be removed
      // by this trim.
      trim_to_capacity(st.eval_cache, st.eval_cache_size, capacity, stale_before,
                       [](const PolicyCacheEntry& e) { return e.cached_at_unix_ms; });
      PolicyCacheEntry stored = *verdict;
      stored.cached_at_unix_ms = now;
      // The size counter grows only when insert_or_assign reports a new key; overwriting an
      // expired entry leaves the count unchanged.
      if (st.eval_cache.insert_or_assign(cache_key, std::move(stored))) {
        st.eval_cache_size.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  bool allowed = verdict->allowed;
  std::vector<std::string> reasons = std::move(verdict->reasons);
  apply_override(st,
                 PolicyOverrideKey{tenant, std::get<1>(cache_key), std::get<2>(cache_key),
                                   std::get<3>(cache_key)},
                 now, allowed, reasons);

  v1::PolicyDecision decision;
  // Every call gets a new id, even when the verdict came from the cache.
  decision.set_decision_id(new_hyphenated_id("decision"));
  decision.set_allowed(allowed);
  for (const std::string& reason : reasons) decision.add_reasons(reason);

  PolicyDecisionRecord logged{
      decision.decision_id(), tenant,  std::get<1>(cache_key), std::get<2>(cache_key),
      std::get<3>(cache_key), allowed, std::move(reasons),     now};
  if (st.decisions.insert_or_assign(decision.decision_id(), std::move(logged))) {
    st.decisions_size.fetch_add(1, std::memory_order_relaxed);
  }
  // Unlike the cache, the log is trimmed after the insert, so the new record can be removed by the
  // quota pass.
  trim_to_capacity(st.decisions, st.decisions_size, capacity, stale_before,
                   [](const PolicyDecisionRecord& d) { return d.decided_at_unix_ms; });

  // A call with an empty tenant is logged but updates no figures.
  if (!tenant.empty()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    record_figures(st, tenant, cache_hit,
                   static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                   std::max<std::uint64_t>(config.policy_latency_sample_size, 1));
  }
  return decision;
}

}  // namespace quor::runtime::policy
