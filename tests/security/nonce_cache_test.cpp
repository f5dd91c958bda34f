// Nonce replay cache: the replay window's edge, identical retries, key separation, the floors
// of the settings, pruning and eviction, and concurrent use of one nonce.

#include "runtime/security/nonce_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "state/runtime_state.h"

namespace quor::runtime::security {
namespace {

// Base time in Unix milliseconds; every check below is placed at an exact offset from it.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// A check passes when check_nonce_replay returns no error.
bool accepted(NonceCache& state, std::string_view nonce, std::string_view hash, std::int64_t now,
              std::string_view tenant = "t1", std::string_view subject = "s") {
  return check_nonce_replay(state, tenant, subject, nonce, hash, now) == nullptr;
}

TEST(NonceCache, KeyIsLengthPrefixed) {
  // Each field is written as length, colon and value. For example, ("t1", "1s", "x") gives
  // "2:t12:1s1:x" while ("t11", "s", "x") gives "3:t111:s1:x".
  EXPECT_EQ(nonce_key("t1", "s", "AAAA"), "2:t11:s4:AAAA");
  // Length prefixes keep differently split fields apart.
  EXPECT_NE(nonce_key("t1", "1s", "x"), nonce_key("t11", "s", "x"));
}

// The 1000 ms window is raised to its 10'000 ms floor. At kT0 + 10'000 the entry is still live, so
// a different hash is refused and the entry keeps "h1". One millisecond later it has expired, so
// the new hash is accepted and replaces both hash and time.
TEST(NonceCache, ReplayWindowDecidesUpToItsEdge) {
  RuntimeConfig config;
  config.nonce_replay_window_ms = 1000;  // floor: 10000
  NonceCache state(config);
  ASSERT_TRUE(accepted(state, "n1", "h1", kT0));
  // The identical retry passes and keeps the first time.
  ASSERT_TRUE(accepted(state, "n1", "h1", kT0 + 5000));
  EXPECT_EQ(state.entries.get(nonce_key("t1", "s", "n1"))->seen_at_unix_ms, kT0);

  const auto replay = check_nonce_replay(state, "t1", "s", "n1", "h2", kT0 + 10'000);
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->code(), "QUOR_TOLVANE_NONCE_REPLAY");
  EXPECT_EQ(replay->message(), "nonce replay detected");
  EXPECT_FALSE(replay->retryable());
  EXPECT_EQ(state.entries.get(nonce_key("t1", "s", "n1"))->signing_hash, "h1");

  ASSERT_TRUE(accepted(state, "n1", "h2", kT0 + 10'001));
  const auto entry = state.entries.get(nonce_key("t1", "s", "n1"));
  EXPECT_EQ(entry->signing_hash, "h2");
  EXPECT_EQ(entry->seen_at_unix_ms, kT0 + 10'001);
}

// Tenant and subject are part of the key, so the same nonce text is new under each pair and
// repeats only under the first.
TEST(NonceCache, OtherTenantOrSubjectIsAnotherNonce) {
  NonceCache state{RuntimeConfig{}};
  ASSERT_TRUE(accepted(state, "n", "h1", kT0, "t1", "s1"));
  EXPECT_TRUE(accepted(state, "n", "h2", kT0, "t2", "s1"));
  EXPECT_TRUE(accepted(state, "n", "h3", kT0, "t1", "s2"));
  EXPECT_FALSE(accepted(state, "n", "h4", kT0, "t1", "s1"));
}

// The capacity of 10 is raised to its 1000 floor. Adding n1000 evicts n0, the first inserted,
// while n2 is still held and refused with another text.
TEST(NonceCache, CapacityFloorEvictsTheOldestPastOneThousand) {
  RuntimeConfig config;
  config.nonce_cache_max_entries = 10;  // floor: 1000
  NonceCache state(config);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(accepted(state, "n" + std::to_string(i), "h", kT0));
  EXPECT_EQ(state.entries.size(), 1000u);
  EXPECT_FALSE(accepted(state, "n0", "other", kT0));
  ASSERT_TRUE(accepted(state, "n1000", "h", kT0));
  EXPECT_EQ(state.entries.size(), 1000u);
  // The oldest was evicted and may be used again, with another signing text.
  EXPECT_TRUE(accepted(state, "n0", "other", kT0));
  EXPECT_FALSE(accepted(state, "n2", "other", kT0));
}

// The 1 ms interval is raised to its 1000 ms floor. A pass at kT0 + 9'800 blocks another until kT0
// + 10'800. That pass drops "old" (seen at kT0, expired after kT0 + 10'000) and leaves mid, young
// and later in both the map and the order list.
TEST(NonceCache, PrunesExpiredEntriesAtMostOncePerInterval) {
  RuntimeConfig config;
  config.nonce_replay_window_ms = 10'000;
  config.nonce_prune_interval_ms = 1;  // floor: 1000
  NonceCache state(config);
  const std::string old_key = nonce_key("t1", "s", "old");
  ASSERT_TRUE(accepted(state, "old", "h", kT0));  // the first check prunes
  ASSERT_TRUE(accepted(state, "mid", "h", kT0 + 9'800));
  EXPECT_EQ(state.last_prune_unix_ms.load(), kT0 + 9'800);

  // 700 ms after the last pass no pass runs: "old" is expired but still held.
  ASSERT_TRUE(accepted(state, "young", "h", kT0 + 10'500));
  EXPECT_EQ(state.last_prune_unix_ms.load(), kT0 + 9'800);
  EXPECT_TRUE(state.entries.contains(old_key));
  EXPECT_EQ(collect_expired_nonces(state, kT0 + 10'500), std::vector<std::string>{old_key});

  ASSERT_TRUE(accepted(state, "later", "h", kT0 + 10'800));
  EXPECT_EQ(state.last_prune_unix_ms.load(), kT0 + 10'800);
  EXPECT_FALSE(state.entries.contains(old_key));
  EXPECT_TRUE(state.entries.contains(nonce_key("t1", "s", "mid")));
  std::lock_guard lock(state.order.mu);
  EXPECT_EQ(state.order.keys.size(), 3u);
  for (const std::string& key : state.order.keys) EXPECT_TRUE(state.entries.contains(key));
}

// Once the flag is set, a check fails with a state error before looking at the nonce.
TEST(NonceCache, PoisonedOrderRefusesEveryLaterCheck) {
  NonceCache state{RuntimeConfig{}};
  state.order_poisoned = true;
  const auto error = check_nonce_replay(state, "t1", "s", "n", "h", kT0);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), "QUOR_TOLVANE_STATE_POISONED");
  EXPECT_EQ(error->message(), "nonce order lock poisoned");
}

// Eight threads present one nonce with eight different hashes, and exactly one must be accepted.
// Each round uses a fresh nonce, so earlier rounds do not interfere.
TEST(NonceCache, ConcurrentUsesOfOneNonceWithDifferentTextsLetExactlyOneThrough) {
  NonceCache state{RuntimeConfig{}};
  for (int round = 0; round < 20; ++round) {
    const std::string nonce = "race" + std::to_string(round);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        if (accepted(state, nonce, "h" + std::to_string(t), kT0)) ++passed;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

}  // namespace
}  // namespace quor::runtime::security
