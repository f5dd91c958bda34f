// Lock order: a shard lock is always released before `order.mu` is taken; while the order lock
// is held, shard locks are taken one at a time.

#include "runtime/security/nonce_cache.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/security/checked.h"

namespace quor::runtime::security {
namespace {

std::unique_ptr<v1::Error> poisoned() {
  return refuse("QUOR_TOLVANE_STATE_POISONED", "nonce order lock poisoned");
}

// Drops the oldest keys of `order` from the map until it holds at most `limit` entries.
void evict(NonceCache& cache, std::deque<std::string>& order, std::size_t limit) {
  std::size_t size = cache.entries.size();
  while (size > limit && !order.empty()) {
    if (cache.entries.erase(order.front())) --size;
    order.pop_front();
  }
}

// Runs fn(order) under the order lock. A failure inside leaves the queue in an unknown state,
// so it poisons the lock for every later caller, as a lock whose holder failed would.
template <typename Fn>
bool with_order(NonceCache& cache, Fn&& fn) {
  if (cache.order_poisoned.load()) return false;
  std::lock_guard lock(cache.order.mu);
  if (cache.order_poisoned.load()) return false;
  try {
    fn(cache.order.keys);
  } catch (...) {
    cache.order_poisoned.store(true);
    return false;
  }
  return true;
}

bool prune(NonceCache& cache, std::int64_t now, std::int64_t window, std::size_t limit) {
  for (const std::string& key : collect_expired_nonces(cache, now)) {
    // A key refreshed since it was collected is live again and stays.
    cache.entries.erase_if(key, [now, window](const NonceEntry& entry) {
      return saturating_sub(now, entry.seen_at_unix_ms) > window;
    });
  }
  return with_order(cache, [&](std::deque<std::string>& order) {
    std::erase_if(order, [&](const std::string& key) { return !cache.entries.contains(key); });
    evict(cache, order, limit);
  });
}

enum class Decision { kRecorded, kRetry, kReplay };

}  // namespace

NonceCache::NonceCache(const RuntimeConfig& config)
    : replay_window_ms(std::max<std::int64_t>(config.nonce_replay_window_ms, 10'000)),
      prune_interval_ms(std::max<std::int64_t>(config.nonce_prune_interval_ms, 1'000)),
      capacity(static_cast<std::size_t>(
          std::max<std::uint64_t>(config.nonce_cache_max_entries, 1'000))),
      order(capacity) {}

std::string nonce_key(std::string_view tenant, std::string_view subject, std::string_view nonce) {
  std::string key;
  key.reserve(tenant.size() + subject.size() + nonce.size() + 24);
  for (std::string_view field : {tenant, subject, nonce}) {
    key.append(std::to_string(field.size())).push_back(':');
    key.append(field);
  }
  return key;
}

std::vector<std::string> collect_expired_nonces(const NonceCache& cache,
                                                std::int64_t now_unix_ms) {
  const std::int64_t window = cache.replay_window_ms;
  std::vector<std::string> expired;
  cache.entries.for_each_read([&](const std::string& key, const NonceEntry& entry) {
    if (saturating_sub(now_unix_ms, entry.seen_at_unix_ms) > window) expired.push_back(key);
  });
  return expired;
}

std::unique_ptr<v1::Error> check_nonce_replay(NonceCache& cache, std::string_view tenant,
                                              std::string_view subject, std::string_view nonce,
                                              std::string_view signing_hash,
                                              std::int64_t now_unix_ms) {
  const std::int64_t window = cache.replay_window_ms;
  const std::size_t limit = cache.capacity;

  std::int64_t last_prune = cache.last_prune_unix_ms.load();
  if (saturating_sub(now_unix_ms, last_prune) >= cache.prune_interval_ms &&
      cache.last_prune_unix_ms.compare_exchange_strong(last_prune, now_unix_ms)) {
    if (!prune(cache, now_unix_ms, window, limit)) return poisoned();
  }

  std::string key = nonce_key(tenant, subject, nonce);
  bool inserted = false;
  const Decision decision = cache.entries.with_entry_or_insert(
      key,
      [&] {
        inserted = true;
        return NonceEntry{std::string(signing_hash), now_unix_ms};
      },
      [&](NonceEntry& entry) {
        if (inserted) return Decision::kRecorded;
        if (saturating_sub(now_unix_ms, entry.seen_at_unix_ms) <= window) {
          return entry.signing_hash == signing_hash ? Decision::kRetry : Decision::kReplay;
        }
        entry.signing_hash.assign(signing_hash);
        entry.seen_at_unix_ms = now_unix_ms;
        return Decision::kRecorded;
      });
  if (decision == Decision::kReplay)
    return refuse("QUOR_TOLVANE_NONCE_REPLAY", "nonce replay detected");
  if (decision == Decision::kRetry) return nullptr;

  const bool ordered = with_order(cache, [&](std::deque<std::string>& order) {
    order.push_back(std::move(key));
    evict(cache, order, limit);
  });
  return ordered ? nullptr : poisoned();
}

}  // namespace quor::runtime::security
