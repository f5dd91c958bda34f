// The nonce cache over RuntimeState's `nonces` map, `nonce_order` queue and prune time. Lock
// order: a shard lock is always released before `nonce_order.mu` is taken; while the order lock
// is held, shard locks are taken one at a time.

#include "runtime/security/nonce_cache.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "runtime/security/checked.h"

namespace quor::runtime::security {
namespace {

std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return age;
}

std::int64_t replay_window_ms(const RuntimeConfig& config) {
  return std::max<std::int64_t>(config.nonce_replay_window_ms, 10'000);
}

std::int64_t prune_interval_ms(const RuntimeConfig& config) {
  return std::max<std::int64_t>(config.nonce_prune_interval_ms, 1'000);
}

std::size_t capacity(const RuntimeConfig& config) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(config.nonce_cache_max_entries, 1'000));
}

std::unique_ptr<v1::Error> poisoned() {
  return refuse("QUOR_TOLVANE_STATE_POISONED", "nonce order lock poisoned");
}

// Drops the oldest keys of `order` from the map until it holds at most `limit` entries.
void evict(RuntimeState& state, std::deque<std::string>& order, std::size_t limit) {
  std::size_t size = state.nonces.size();
  while (size > limit && !order.empty()) {
    if (state.nonces.erase(order.front())) --size;
    order.pop_front();
  }
}

// Runs fn(order) under the order lock. A failure inside leaves the queue in an unknown state,
// so it poisons the lock for every later caller, as a lock whose holder failed would.
template <typename Fn>
bool with_order(RuntimeState& state, Fn&& fn) {
  if (state.nonce_order_poisoned.load()) return false;
  std::lock_guard lock(state.nonce_order.mu);
  if (state.nonce_order_poisoned.load()) return false;
  try {
    fn(state.nonce_order.keys);
  } catch (...) {
    state.nonce_order_poisoned.store(true);
    return false;
  }
  return true;
}

bool prune(RuntimeState& state, std::int64_t now, std::int64_t window, std::size_t limit) {
  for (const std::string& key : collect_expired_nonces(state, now)) {
    // A key refreshed since it was collected is live again and stays.
    state.nonces.erase_if(key, [now, window](const NonceEntry& entry) {
      return saturating_age(now, entry.seen_at_unix_ms) > window;
    });
  }
  return with_order(state, [&](std::deque<std::string>& order) {
    std::erase_if(order, [&](const std::string& key) { return !state.nonces.contains(key); });
    evict(state, order, limit);
  });
}

enum class Decision { kRecorded, kRetry, kReplay };

}  // namespace

std::string nonce_key(std::string_view tenant, std::string_view subject, std::string_view nonce) {
  std::string key;
  key.reserve(tenant.size() + subject.size() + nonce.size() + 24);
  for (std::string_view field : {tenant, subject, nonce}) {
    key.append(std::to_string(field.size())).push_back(':');
    key.append(field);
  }
  return key;
}

std::vector<std::string> collect_expired_nonces(const RuntimeState& state,
                                                std::int64_t now_unix_ms) {
  const std::int64_t window = replay_window_ms(state.config);
  std::vector<std::string> expired;
  state.nonces.for_each_read([&](const std::string& key, const NonceEntry& entry) {
    if (saturating_age(now_unix_ms, entry.seen_at_unix_ms) > window) expired.push_back(key);
  });
  return expired;
}

std::unique_ptr<v1::Error> check_nonce_replay(RuntimeState& state, std::string_view tenant,
                                              std::string_view subject, std::string_view nonce,
                                              std::string_view signing_hash,
                                              std::int64_t now_unix_ms) {
  const std::int64_t window = replay_window_ms(state.config);
  const std::size_t limit = capacity(state.config);

  std::int64_t last_prune = state.nonce_last_prune_unix_ms.load();
  if (saturating_age(now_unix_ms, last_prune) >= prune_interval_ms(state.config) &&
      state.nonce_last_prune_unix_ms.compare_exchange_strong(last_prune, now_unix_ms)) {
    if (!prune(state, now_unix_ms, window, limit)) return poisoned();
  }

  std::string key = nonce_key(tenant, subject, nonce);
  bool inserted = false;
  const Decision decision = state.nonces.with_entry_or_insert(
      key,
      [&] {
        inserted = true;
        return NonceEntry{std::string(signing_hash), now_unix_ms};
      },
      [&](NonceEntry& entry) {
        if (inserted) return Decision::kRecorded;
        if (saturating_age(now_unix_ms, entry.seen_at_unix_ms) <= window) {
          return entry.signing_hash == signing_hash ? Decision::kRetry : Decision::kReplay;
        }
        entry.signing_hash.assign(signing_hash);
        entry.seen_at_unix_ms = now_unix_ms;
        return Decision::kRecorded;
      });
  if (decision == Decision::kReplay)
    return refuse("QUOR_TOLVANE_NONCE_REPLAY", "nonce replay detected");
  if (decision == Decision::kRetry) return nullptr;

  const bool ordered = with_order(state, [&](std::deque<std::string>& order) {
    order.push_back(std::move(key));
    evict(state, order, limit);
  });
  return ordered ? nullptr : poisoned();
}

}  // namespace quor::runtime::security
