#include "runtime/heap_release.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Only a guard against a hang; nothing here is timed.
constexpr auto kHangGuard = 10s;

using quor::testing::eventually;

// A process's memory as the releaser sees it: a trim hands back every free page still resident.
class FakeHeap {
 public:
  struct State {
    std::size_t outside = 40 * kMiB;  // code, stacks: resident, not the allocator's
    std::size_t in_use = 1024 * kMiB;
    std::size_t free_resident = 0;
    std::size_t free_returned = 0;
    bool resident_known = true;
  };

  HeapReleaser::Probe probe() {
    return [this] {
      std::lock_guard lock(mu_);
      probe_times_.push_back(Clock::now());
      HeapFigures f;
      f.free_bytes = s_.free_resident + s_.free_returned;
      f.in_use_bytes = s_.in_use;
      f.resident_bytes = s_.resident_known ? s_.outside + s_.in_use + s_.free_resident : 0;
      return f;
    };
  }

  // Hands back all but `left` of the free pages still resident, the way a release that cannot
  // reach every arena would.
  HeapReleaser::Trim release(std::size_t left) {
    return [this, left] {
      std::lock_guard lock(mu_);
      ++releases_;
      const std::size_t returned = s_.free_resident > left ? s_.free_resident - left : 0;
      s_.free_returned += returned;
      s_.free_resident -= returned;
    };
  }

  HeapReleaser::Trim trim() {
    return [this] {
      std::optional<std::shared_future<void>> gate;
      {
        std::lock_guard lock(mu_);
        trim_threads_.push_back(std::this_thread::get_id());
        gate = gate_;
      }
      if (gate) gate->wait();
      std::lock_guard lock(mu_);
      s_.free_returned += s_.free_resident;
      s_.free_resident = 0;
    };
  }

  void free(std::size_t bytes) {
    std::lock_guard lock(mu_);
    s_.in_use -= bytes;
    s_.free_resident += bytes;
  }
  void set(const State& s) {
    std::lock_guard lock(mu_);
    s_ = s;
  }
  void update(const std::function<void(State&)>& change) {
    std::lock_guard lock(mu_);
    change(s_);
  }
  // Trims from now on wait until the returned promise is set.
  std::promise<void> close_gate() {
    std::promise<void> opening;
    std::lock_guard lock(mu_);
    gate_ = opening.get_future().share();
    return opening;
  }

  std::size_t trims() const {
    std::lock_guard lock(mu_);
    return trim_threads_.size();
  }
  std::vector<std::thread::id> trim_threads() const {
    std::lock_guard lock(mu_);
    return trim_threads_;
  }
  std::size_t releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }
  std::size_t probes() const {
    std::lock_guard lock(mu_);
    return probe_times_.size();
  }
  std::vector<Clock::time_point> probe_times() const {
    std::lock_guard lock(mu_);
    return probe_times_;
  }

 private:
  mutable std::mutex mu_;
  State s_;
  std::optional<std::shared_future<void>> gate_;
  std::vector<std::thread::id> trim_threads_;
  std::size_t releases_ = 0;
  std::vector<Clock::time_point> probe_times_;
};

HeapReleasePolicy immediate() {
  HeapReleasePolicy p;
  p.settle = 0ms;
  p.min_spacing = 0ms;
  return p;
}

// Requests a pass and waits until it has ended.
bool request_and_settle(HeapReleaser& releaser) {
  releaser.request();
  return eventually([&] { return releaser.idle(); });
}

TEST(HeapReleaser, ReturnsMemoryOnItsOwnThreadWhileTheRequesterGoesOn) {
  FakeHeap heap;
  HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
  heap.free(200 * kMiB);
  std::promise<void> gate = heap.close_gate();
  releaser.request();
  // The trim is held at the gate, yet the request has returned.
  ASSERT_TRUE(eventually([&] { return heap.trims() == 1; }));
  EXPECT_FALSE(releaser.idle());
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return releaser.idle(); }));
  EXPECT_NE(heap.trim_threads().at(0), std::this_thread::get_id());
}

TEST(HeapReleaser, TrimsOnlyWhenMuchFreedMemoryIsStillResident) {
  struct Case {
    std::string name;
    std::function<void(FakeHeap&)> after_start;
    bool trims;
  };
  const std::vector<Case> cases = {
      {"steady churn of a few MiB", [](FakeHeap& h) { h.free(8 * kMiB); }, false},
      {"just under the threshold", [](FakeHeap& h) { h.free(63 * kMiB); }, false},
      {"a large removal", [](FakeHeap& h) { h.free(80 * kMiB); }, true},
      // Free memory from an earlier peak that was handed back already costs a trim its madvise
      // calls and returns nothing.
      {"a large free heap that is no longer resident",
       [](FakeHeap& h) {
         h.update([](FakeHeap::State& s) { s.free_returned = 2048 * kMiB; });
         h.free(8 * kMiB);
       },
       false},
      {"more threads' stacks, nothing freed",
       [](FakeHeap& h) { h.update([](FakeHeap::State& s) { s.outside += 100 * kMiB; }); }, false},
      {"resident set unknown, much free",
       [](FakeHeap& h) {
         h.update([](FakeHeap::State& s) { s.resident_known = false; });
         h.free(80 * kMiB);
       },
       true},
      {"resident set unknown, little free",
       [](FakeHeap& h) {
         h.update([](FakeHeap::State& s) { s.resident_known = false; });
         h.free(8 * kMiB);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHeap heap;
    HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
    c.after_start(heap);
    ASSERT_TRUE(request_and_settle(releaser));
    EXPECT_EQ(heap.trims(), c.trims ? 1u : 0u);
  }
}

TEST(HeapReleaser, TrimsAfterTheReleaseOnlyWhenMuchFreedMemoryIsStillResident) {
  struct Case {
    std::string name;
    std::size_t freed;
    std::size_t left_by_release;
    bool resident_known;
    std::size_t releases;
    std::size_t trims;
  };
  const std::vector<Case> cases = {
      {"one arena: the release reaches it all", 200 * kMiB, 0, true, 1, 0},
      {"the release leaves a few MiB", 200 * kMiB, 8 * kMiB, true, 1, 0},
      {"the memory lies in arenas the release cannot reach", 200 * kMiB, 200 * kMiB, true, 1, 1},
      {"little freed: neither", 8 * kMiB, 0, true, 0, 0},
      // Free bytes alone cannot tell whether the release worked.
      {"resident set unknown", 200 * kMiB, 0, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHeap heap;
    HeapReleaser releaser(immediate(), heap.probe(), heap.release(c.left_by_release), heap.trim());
    heap.update([&](FakeHeap::State& s) { s.resident_known = c.resident_known; });
    heap.free(c.freed);
    ASSERT_TRUE(request_and_settle(releaser));
    EXPECT_EQ(heap.releases(), c.releases);
    EXPECT_EQ(heap.trims(), c.trims);
  }
}

TEST(HeapReleaser, MeasuresAgainstTheLevelLeftByItsLastRelease) {
  FakeHeap heap;
  HeapReleaser releaser(immediate(), heap.probe(), heap.release(10 * kMiB), heap.trim());
  heap.free(200 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  ASSERT_EQ(heap.releases(), 1u);
  // The 10 MiB the release left are not counted again: 60 MiB more make 70 resident, yet only
  // 60 are new.
  heap.free(60 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.releases(), 1u);
  heap.free(10 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.releases(), 2u);
  EXPECT_EQ(heap.trims(), 0u);
}

TEST(HeapReleaser, MeasuresAgainstTheLevelLeftByItsLastTrim) {
  FakeHeap heap;
  // An earlier peak left 1 GiB free, already handed back.
  heap.update([](FakeHeap::State& s) { s.free_returned = 1024 * kMiB; });
  HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
  // Stacks grew by 100 MiB and 20 MiB were freed: taken for 120 MiB freed, so one trim is made,
  // after which the larger resident level outside the allocator is the base.
  heap.update([](FakeHeap::State& s) { s.outside += 100 * kMiB; });
  heap.free(20 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.trims(), 1u);
  heap.free(20 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.trims(), 1u);
  // The stacks went away again: the base follows them down, and a large removal still counts.
  heap.update([](FakeHeap::State& s) { s.outside -= 100 * kMiB; });
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.trims(), 1u);
  heap.free(70 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  EXPECT_EQ(heap.trims(), 2u);
}

TEST(HeapReleaser, RequestsWhilePassesWaitOrRunMakeOneMorePass) {
  FakeHeap heap;
  HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
  heap.free(200 * kMiB);
  std::promise<void> gate = heap.close_gate();
  releaser.request();
  ASSERT_TRUE(eventually([&] { return heap.trims() == 1; }));
  // Asked while the trim runs: the memory may have been freed after the trim passed it, so one
  // more pass looks, however many ask.
  for (int i = 0; i < 100; ++i) releaser.request();
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return releaser.idle(); }));
  // The constructor's probe, the first pass's probes before and after its trim, the second
  // pass's one (nothing left to trim).
  EXPECT_EQ(heap.probes(), 4u);
  EXPECT_EQ(heap.trims(), 1u);
}

TEST(HeapReleaser, KeepsTheMinimumSpacingBetweenPasses) {
  FakeHeap heap;
  HeapReleasePolicy policy = immediate();
  policy.min_spacing = 300ms;
  HeapReleaser releaser(policy, heap.probe(), heap.trim());
  heap.free(100 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  heap.free(20 * kMiB);
  ASSERT_TRUE(request_and_settle(releaser));
  const auto times = heap.probe_times();
  // Constructor, the first pass's two probes, the second pass's one (nothing to trim).
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[3] - times[2], 300ms);
}

TEST(HeapReleaser, StopDropsAWaitingPassAndLetsARunningTrimEnd) {
  {
    FakeHeap heap;
    HeapReleasePolicy policy = immediate();
    policy.settle = 1h;
    HeapReleaser releaser(policy, heap.probe(), heap.trim());
    heap.free(200 * kMiB);
    releaser.request();
    releaser.stop();
    releaser.request();
    EXPECT_TRUE(releaser.idle());
    EXPECT_EQ(heap.probes(), 1u);
    EXPECT_EQ(heap.trims(), 0u);
  }
  FakeHeap heap;
  HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
  heap.free(200 * kMiB);
  std::promise<void> gate = heap.close_gate();
  releaser.request();
  ASSERT_TRUE(eventually([&] { return heap.trims() == 1; }));
  heap.free(100 * kMiB);
  releaser.request();
  auto stopped = std::async(std::launch::async, [&] { releaser.stop(); });
  // Stop waits for the trim under way.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
  // The request made during the trim was dropped: no pass after it.
  EXPECT_EQ(heap.probes(), 3u);
  EXPECT_EQ(heap.trims(), 1u);
}

TEST(HeapReleaser, ProcessRequestsReachTheRoutedReleaserOnly) {
  FakeHeap heap;
  HeapReleaser releaser(immediate(), heap.probe(), heap.trim());
  heap.free(200 * kMiB);
  request_heap_release();
  {
    const HeapReleaseRoute route(releaser);
    request_heap_release();
    ASSERT_TRUE(eventually([&] { return heap.trims() == 1 && releaser.idle(); }));
  }
  heap.free(100 * kMiB);
  request_heap_release();
  EXPECT_TRUE(releaser.idle());
  EXPECT_EQ(heap.trims(), 1u);
}

TEST(ReleaseFreePagesInSlices, HandsBackFreedPagesOfTheHeapAndLeavesLiveBlocksIntact) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no heap below the program break";
#else
  const auto resident_bytes = [] {
    unsigned long size = 0;
    unsigned long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return std::size_t{0};
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  };
  // 64 runs of 16 blocks of 64 KiB (64 MiB), each run after a small block that stays: freed,
  // the runs cannot join up or fall to the top of the heap, where the allocator would trim them.
  constexpr int kRuns = 64;
  constexpr int kRunBlocks = 16;
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kLive = 200;
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 32 << 20), 1);
  ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, 256 << 20), 1);
  std::vector<char*> live;
  std::vector<void*> runs;
  for (int r = 0; r < kRuns; ++r) {
    live.push_back(static_cast<char*>(std::malloc(kLive)));
    std::memset(live.back(), 'a' + r % 26, kLive);
    for (int b = 0; b < kRunBlocks; ++b) {
      runs.push_back(std::malloc(kBlock));
      std::memset(runs.back(), 0x5a, kBlock);
    }
  }
  live.push_back(static_cast<char*>(std::malloc(kLive)));
  std::memset(live.back(), 'z', kLive);
  for (void* p : runs) std::free(p);
  const std::size_t freed = kRuns * kRunBlocks * kBlock;
  const std::size_t in_use = mallinfo2().uordblks;
  const std::size_t before = resident_bytes();

  EXPECT_EQ(release_free_pages_in_slices(0), 0u);
  EXPECT_GE(resident_bytes() + freed / 8, before);
  const std::size_t released = release_free_pages_in_slices(mallinfo2().fordblks);

  EXPECT_GE(released, freed * 3 / 4);
  EXPECT_LE(resident_bytes() + freed * 3 / 4, before);
  // Nothing is kept back (beyond the test's own small allocations), and the blocks still in use
  // are as they were.
  EXPECT_LT(mallinfo2().uordblks, in_use + kBlock);
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(std::count(live[r], live[r] + kLive, static_cast<char>('a' + r % 26)), kLive);
  }
  EXPECT_EQ(std::count(live.back(), live.back() + kLive, 'z'), kLive);
  // The space is the allocator's again: allocated and written like any other.
  void* again = std::malloc(freed / 2);
  ASSERT_NE(again, nullptr);
  std::memset(again, 1, freed / 2);
  std::free(again);
  for (char* p : live) std::free(p);
#endif
}

}  // namespace
}  // namespace quor::runtime
