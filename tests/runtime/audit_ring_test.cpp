#include "state/audit_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::runtime {
namespace {

AuditEntry numbered_entry(std::size_t i) {
  AuditEntry e;
  e.entry_id = "audit-" + std::to_string(i);
  e.request_id = std::to_string(i);
  e.tenant_id = "acme";
  e.action = "node.heartbeat";
  return e;
}

std::vector<std::string> request_ids(const AuditRing& ring) {
  std::vector<std::string> ids;
  for (const AuditEntry& e : ring.snapshot()) ids.push_back(e.request_id);
  return ids;
}

std::vector<std::string> id_range(std::size_t from, std::size_t to) {
  std::vector<std::string> ids;
  for (std::size_t i = from; i < to; ++i) ids.push_back(std::to_string(i));
  return ids;
}

// Small and large rings, chunks filled exactly, by one entry more, many times over, and rings
// that start from a replayed content: the ring always holds the newest `capacity` entries in
// sequence order, and each append's number reaches `in_order` with it.
TEST(AuditRing, KeepsTheNewestInSequenceOrderWhateverTheChunkBoundaries) {
  struct Case {
    std::size_t capacity;
    std::size_t replayed;
    std::size_t appends;
  };
  const Case cases[] = {{1, 0, 3},         {2, 0, 5},       {256, 0, 256},
                        {256, 0, 257},     {300, 0, 1000},  {10000, 0, 25000},
                        {1000, 700, 2000}, {1000, 1, 1500}, {3, 3, 10}};
  for (const Case& c : cases) {
    const std::string name = "capacity " + std::to_string(c.capacity) + ", replayed " +
                             std::to_string(c.replayed) + ", appends " + std::to_string(c.appends);
    AuditRing ring;
    std::deque<AuditEntry> replay;
    for (std::size_t i = 0; i < c.replayed; ++i) replay.push_back(numbered_entry(i));
    ring.replace(std::move(replay));
    std::atomic<std::uint64_t> seq{c.replayed};
    for (std::size_t i = c.replayed; i < c.replayed + c.appends; ++i) {
      std::uint64_t seen = ~0ull;
      const auto number =
          ring.append(numbered_entry(i), seq, c.capacity, [&](std::uint64_t n) { seen = n; });
      ASSERT_EQ(number, i) << name;
      ASSERT_EQ(seen, i) << name;
    }
    const std::size_t total = c.replayed + c.appends;
    EXPECT_EQ(request_ids(ring), id_range(total - std::min(total, c.capacity), total)) << name;

    std::size_t visited = 0;
    ring.visit([&](const AuditEntry&) { return ++visited < 2; });
    EXPECT_EQ(visited, std::min<std::size_t>(2, std::min(total, c.capacity))) << name;
  }
}

// A walk keeps seeing the ring as it stood when it began, while appends go on and evict every
// entry it is walking over; the appends never wait for it.
TEST(AuditRing, AppendsGoOnWhileAWalkHoldsTheOldEntries) {
  constexpr std::size_t kCapacity = 512;
  AuditRing ring;
  std::atomic<std::uint64_t> seq{0};
  for (std::size_t i = 0; i < kCapacity; ++i)
    ring.append(numbered_entry(i), seq, kCapacity, [](auto) {});

  std::mutex mu;
  std::condition_variable cv;
  bool walk_started = false;
  bool appends_done = false;
  bool appends_done_during_walk = false;
  std::vector<std::string> walked;
  std::thread walker([&] {
    ring.visit([&](const AuditEntry& e) {
      if (walked.empty()) {
        std::unique_lock lock(mu);
        walk_started = true;
        cv.notify_all();
        appends_done_during_walk =
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return appends_done; });
      }
      walked.push_back(e.request_id);
      return true;
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return walk_started; });
  }
  for (std::size_t i = kCapacity; i < 5 * kCapacity; ++i) {
    ring.append(numbered_entry(i), seq, kCapacity, [](auto) {});
  }
  {
    std::lock_guard lock(mu);
    appends_done = true;
    cv.notify_all();
  }
  walker.join();

  EXPECT_TRUE(appends_done_during_walk) << "the appends waited for the walk";
  EXPECT_EQ(walked, id_range(0, kCapacity));
  EXPECT_EQ(request_ids(ring), id_range(4 * kCapacity, 5 * kCapacity));
}

}  // namespace
}  // namespace quor::runtime
