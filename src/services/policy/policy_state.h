#pragma once
// The policy service's figures per tenant.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/sync/sharded_map.h"
#include "state/shared_records.h"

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

namespace policy {

struct PolicyState {
  sync::ShardedMap<std::string, std::shared_ptr<PolicyStats>> policy_stats;
  KeyOrder policy_stats_order{1024};
};

}  // namespace policy
}  // namespace quor::runtime
