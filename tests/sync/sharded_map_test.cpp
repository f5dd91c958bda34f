/*
 * Exercises ShardedMap in three stages: the return contract of each single-key call on one thread,
 * then walks that visit, rewrite or remove entries across every shard, then threads racing on
 * shared keys. The concurrent tests join all threads before checking exact results. They check
 * counters that each round raises by one, even keys removed exactly once, and the separately kept
 * size agreeing with a full walk. Shard counts given to the constructor range from 4 to 16; the
 * first two tests use the default.
 */
#include "runtime/sync/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::runtime::sync {
namespace {

TEST(ShardedMap, SingleKeyOperationsKeepTheirContracts) {
  ShardedMap<std::string, int> map;
  EXPECT_TRUE(map.empty());

  EXPECT_TRUE(map.try_insert("a", 1));
  // try_insert reports false on an existing key and keeps its value, so the later get still reads
  // 1.
  EXPECT_FALSE(map.try_insert("a", 2));  // present: left alone
  EXPECT_EQ(map.get("a"), 1);

  // insert_or_assign returns true only when the key was new; overwriting "a" returns false but
  // still stores 3.
  EXPECT_FALSE(map.insert_or_assign("a", 3));
  EXPECT_TRUE(map.insert_or_assign("b", 4));
  EXPECT_EQ(map.get("a"), 3);
  EXPECT_EQ(map.size(), 2u);

  // When the predicate rejects the value, erase_if returns nullopt and leaves the entry, which the
  // next line confirms.
  EXPECT_EQ(map.erase_if("a", [](int v) { return v == 99; }), std::nullopt);
  EXPECT_TRUE(map.contains("a"));
  EXPECT_EQ(map.erase_if("a", [](int v) { return v == 3; }), 3);
  EXPECT_FALSE(map.contains("a"));

  // erase hands back the removed value, so a second erase of the same key yields nullopt.
  EXPECT_EQ(map.erase("b"), 4);
  EXPECT_EQ(map.erase("b"), std::nullopt);
  EXPECT_EQ(map.get("b"), std::nullopt);
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMap, WithEntrySeesAbsenceAndReturnsTheCallbackResult) {
  ShardedMap<std::string, int> map;
  // An absent key reaches the callback as nullptr, with_entry returns whatever the callback
  // returns, and no entry is created.
  EXPECT_FALSE(map.with_entry("x", [](int* v) { return v != nullptr; }));

  map.insert_or_assign("x", 5);
  // Compare-and-set through the pointer: the write happens only if the value is still 5, and the
  // callback's bool comes back as the result.
  const bool swapped = map.with_entry("x", [](int* v) {
    if (v == nullptr || *v != 5) return false;
    *v = 6;
    return true;
  });
  EXPECT_TRUE(swapped);
  EXPECT_EQ(map.with_entry_read("x", [](const int* v) { return v ? *v : -1; }), 6);

  int makes = 0;
  auto make = [&makes] {
    ++makes;
    return 100;
  };
  // make runs only when the key is absent, and the callback is applied to the new value as well:
  // 100 becomes 101, then 101 becomes 102 on the second call without calling make.
  EXPECT_EQ(map.with_entry_or_insert("y", make, [](int& v) { return ++v; }), 101);
  EXPECT_EQ(map.with_entry_or_insert("y", make, [](int& v) { return ++v; }), 102);
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(map.size(), 2u);  // only the insert counts, not the later update
}

// Eight threads hammer a handful of keys with read-modify-write; any lost update shows in the
// totals.
TEST(ShardedMap, CheckAndUpdateUnderContentionLosesNothing) {
  // Three keys over four shards, so several threads land on the same shard and key.
  ShardedMap<std::string, long> map(4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  const std::vector<std::string> keys = {"k0", "k1", "k2"};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, &keys, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Offsetting by t makes the eight threads start on different keys and rotate through all
        // three.
        const std::string& key = keys[(i + t) % keys.size()];
        if (i % 2 == 0) {
          map.with_entry_or_insert(
              key, [] { return 0L; }, [](long& v) { ++v; });
        } else {
          // Compare-and-set loop through with_entry: must never fail to find an inserted key.
          map.with_entry_or_insert(
              key, [] { return 0L; }, [](long&) {});
          const bool done = map.with_entry(key, [](long* v) {
            if (v == nullptr) return false;
            *v += 1;
            return true;
          });
          // A failed ASSERT returns only from this thread's lambda; the lost increment then shows
          // in the total.
          ASSERT_TRUE(done);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  long total = 0;
  map.for_each_read([&total](const std::string&, long v) { total += v; });
  // Every round adds exactly 1: even rounds through the update callback, odd rounds through
  // with_entry after a no-op insert. 8 × 20000 = 160000.
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
}

TEST(ShardedMap, WalksVisitEveryEntryAcrossShards) {
  ShardedMap<int, int> map(16);
  for (int i = 0; i < 1000; ++i) map.insert_or_assign(i, i);

  map.for_each_write([](int key, int& value) { value = key * 2; });
  long sum = 0;
  std::size_t seen = 0;
  map.for_each_read([&](int key, int value) {
    EXPECT_EQ(value, key * 2);
    sum += value;
    ++seen;
  });
  EXPECT_EQ(seen, 1000u);
  // The values are 2k for k from 0 to 999, so the sum is 2 × 999 × 1000 / 2 = 999000.
  EXPECT_EQ(sum, 999L * 1000);

  // The multiples of 3 from 0 to 999 are 0, 3, …, 999, which is 334 keys, leaving 1000 − 334 =
  // 666.
  EXPECT_EQ(map.remove_where([](int key, int) { return key % 3 == 0; }), 334u);
  EXPECT_EQ(map.size(), 666u);
  EXPECT_FALSE(map.contains(0));
  EXPECT_TRUE(map.contains(1));
  EXPECT_EQ(map.remove_where([](int, int) { return false; }), 0u);

  std::size_t visited = 0;
  EXPECT_TRUE(map.any_of_read([&](int key, int) {
    ++visited;
    return key == 1;
  }));
  // Only an upper bound is checked for the matching walk; the walk with no match must visit all
  // 666 entries.
  EXPECT_LE(visited, 666u);
  visited = 0;
  EXPECT_FALSE(map.any_of_read([&](int, int) {
    ++visited;
    return false;
  }));
  EXPECT_EQ(visited, 666u);

  map.clear();
  EXPECT_TRUE(map.empty());
}

// Removal by predicate while other threads insert: every entry ends up either removed once or
// still present, never both and never lost.
TEST(ShardedMap, RemoveWhereRacesInsertsWithoutLosingEntries) {
  ShardedMap<int, int> map(8);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> removed{0};

  std::thread sweeper([&] {
    while (writing.load()) removed += map.remove_where([](int key, int) { return key % 2 == 0; });
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&map, w] {
      for (int i = 0; i < kPerWriter; ++i) map.insert_or_assign(w * kPerWriter + i, i);
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  sweeper.join();
  // One last sweep after the writers finish catches even keys inserted after the sweeper's final
  // pass.
  removed += map.remove_where([](int key, int) { return key % 2 == 0; });

  // Keys 0 to 19999 are each inserted once, so exactly 10000 are even; the sum of counts shows
  // none was removed twice or missed.
  EXPECT_EQ(removed.load(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
}

// The count kept beside the shards agrees with a walk after racing inserts and removals of the
// same keys.
TEST(ShardedMap, CountAgreesWithAWalkAfterRacingChanges) {
  ShardedMap<int, int> map(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 20000; ++i) {
        // 7 is coprime to 512, so each thread cycles through all 512 keys, and threads offset by t
        // collide on the same keys.
        const int key = (i * 7 + t) % 512;
        // Shifting the operation by t means that at a given i the four threads run four different
        // operations.
        switch ((i + t) % 4) {
          case 0:
            map.try_insert(key, i);
            break;
          case 1:
            map.insert_or_assign(key, i);
            break;
          case 2:
            map.erase(key);
            break;
          default:
            // This inserts only when the key is absent; the update does nothing and must not
            // change the count.
            map.with_entry_or_insert(
                key, [] { return 0; }, [](int&) {});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t walked = 0;
  map.for_each_read([&walked](int, int) { ++walked; });
  // Once every thread is joined, the count kept beside the shards must match the number of entries
  // a walk finds.
  EXPECT_EQ(map.size(), walked);
  EXPECT_EQ(map.empty(), walked == 0);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace quor::runtime::sync
