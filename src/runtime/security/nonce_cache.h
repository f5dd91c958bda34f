#pragma once
// Single use of signed-envelope nonces: per tenant, subject and nonce, the digest of the signing
// text that used it. Within the replay window the same nonce is accepted again only with the
// same signing text (an identical retry); old entries are pruned at most once per prune interval
// and the cache keeps at most its capacity of entries, evicting the oldest.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include "quor/v1/common.pb.h"
#include "runtime/sync/sharded_map.h"
#include "state/runtime_config.h"
#include "state/shared_records.h"

namespace quor::runtime::security {

// The signing text a nonce was first used with, and when.
struct NonceEntry {
  std::string signing_hash;
  std::int64_t seen_at_unix_ms = 0;
};

struct NonceCache {
  // Floors: a replay window of 10 s, a prune interval of 1 s, a capacity of 1,000 entries.
  explicit NonceCache(const RuntimeConfig& config);

  const std::int64_t replay_window_ms;
  const std::int64_t prune_interval_ms;
  const std::size_t capacity;
  sync::ShardedMap<std::string, NonceEntry> entries;
  KeyOrder order;
  std::atomic<std::int64_t> last_prune_unix_ms{0};
  // Set when a failure left `order` half-updated; every later check refuses.
  std::atomic<bool> order_poisoned{false};
};

// Length-prefixed tenant, subject and nonce text: "2:t11:s4:AAAA".
std::string nonce_key(std::string_view tenant, std::string_view subject, std::string_view nonce);

// Null when the nonce may be used; otherwise "QUOR_TOLVANE_NONCE_REPLAY" or
// "QUOR_TOLVANE_STATE_POISONED". `now_unix_ms` is the time the envelope's skew check used.
std::unique_ptr<v1::Error> check_nonce_replay(NonceCache& cache, std::string_view tenant,
                                              std::string_view subject, std::string_view nonce,
                                              std::string_view signing_hash,
                                              std::int64_t now_unix_ms);

// Keys whose entries are older than the effective replay window at `now_unix_ms`.
std::vector<std::string> collect_expired_nonces(const NonceCache& cache,
                                                std::int64_t now_unix_ms);

}  // namespace quor::runtime::security
