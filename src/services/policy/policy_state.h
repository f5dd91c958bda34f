#pragma once
// The policy service's records: stored policies, temporary overrides, the evaluation cache, the
// decision log and the evaluation figures per tenant.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/sync/sharded_map.h"
#include "state/shared_records.h"

namespace quor::v1 {
class PolicyRecord;
}  // namespace quor::v1

namespace quor::runtime {

// A tenant's policy figures: evaluations and cache outcomes, and a ring of the latest evaluation
// latencies in microseconds (its lock guards the ring only).
struct PolicyStats {
  std::atomic<std::uint64_t> evaluations{0};
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  mutable std::mutex latencies_mu;
  std::deque<std::uint64_t> latencies_us;
};

// Keys are tuples rather than joined texts, so that no choice of the caller's texts can make two
// different combinations share an entry.
// (tenant, action, node id, ability name, trust level)
using PolicyCacheKey = std::tuple<std::string, std::string, std::string, std::string, std::int32_t>;
// (tenant, action, node id, ability name)
using PolicyOverrideKey = std::tuple<std::string, std::string, std::string, std::string>;

// A base verdict of the two trust rules, before any override.
struct PolicyCacheEntry {
  bool allowed = true;
  std::vector<std::string> reasons;
  std::int64_t cached_at_unix_ms = 0;
};

struct PolicyOverride {
  std::string override_id;
  std::string kind;
  // Only "allow" and "deny" change a verdict.
  std::string effect;
  std::string reason;
  std::int64_t expires_at_unix_ms = 0;
};

// One evaluation as the decision log keeps it.
struct PolicyDecisionRecord {
  std::string decision_id;
  std::string tenant_id;
  std::string action;
  std::string node_id;
  std::string ability_name;
  bool allowed = true;
  std::vector<std::string> reasons;
  std::int64_t decided_at_unix_ms = 0;
};

namespace policy {

struct PolicyState {
  // By policy id; an entry is changed in place under its shard's write lock.
  sync::ShardedMap<std::string, std::shared_ptr<v1::PolicyRecord>> policies;
  sync::ShardedMap<PolicyOverrideKey, PolicyOverride> overrides;
  // Override id to the tenant that created it.
  sync::ShardedMap<std::string, std::string> override_index;
  sync::ShardedMap<PolicyCacheKey, PolicyCacheEntry> eval_cache;
  // Running entry counts of the cache and the log, kept by every insertion and removal, so that
  // the capacity check of each evaluation need not lock every shard. Signed: a removal may be
  // counted a moment before the insertion it undoes.
  std::atomic<std::int64_t> eval_cache_size{0};
  std::atomic<std::uint64_t> eval_cache_clears{0};
  // By decision id.
  sync::ShardedMap<std::string, PolicyDecisionRecord> decisions;
  std::atomic<std::int64_t> decisions_size{0};
  sync::ShardedMap<std::string, std::shared_ptr<PolicyStats>> policy_stats;
  // The tenants with figures, oldest first; past its limit the oldest lose theirs.
  KeyOrder policy_stats_order{1024};
};

}  // namespace policy
}  // namespace quor::runtime
