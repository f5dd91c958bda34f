#include "runtime/heap_release.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace quor::runtime {

namespace {

std::size_t saturating_minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Resident memory that is not in the allocator's use.
std::size_t outside_use(const HeapFigures& f) {
  return saturating_minus(f.resident_bytes, f.in_use_bytes);
}

// The route of `request_heap_release`. A plain mutex: requests come at most once per sweep,
// and holding it while the request is passed on keeps the releaser alive meanwhile.
std::mutex route_mu;
HeapReleaser* route_target = nullptr;

}  // namespace

void request_heap_release() {
  const std::lock_guard lock(route_mu);
  if (route_target != nullptr) route_target->request();
}

HeapReleaser::HeapReleaser(HeapReleasePolicy policy, Probe probe, Trim trim)
    : HeapReleaser(policy, std::move(probe), nullptr, std::move(trim)) {}

HeapReleaser::HeapReleaser(HeapReleasePolicy policy, Probe probe, Trim release, Trim trim)
    : policy_(policy),
      probe_(std::move(probe)),
      release_(std::move(release)),
      trim_(std::move(trim)) {
  outside_bytes_ = outside_use(probe_());
  thread_ = std::thread([this] { run(); });
}

HeapReleaser::~HeapReleaser() { stop(); }

void HeapReleaser::request() {
  {
    const std::lock_guard lock(mu_);
    if (stopping_ || pending_) return;
    pending_ = true;
    first_request_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void HeapReleaser::stop() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    pending_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool HeapReleaser::idle() const {
  const std::lock_guard lock(mu_);
  return !pending_ && !running_;
}

void HeapReleaser::run() {
  pthread_setname_np(pthread_self(), "quor-heap");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    const auto due =
        std::max(first_request_ + policy_.settle, last_pass_end_ + policy_.min_spacing);
    if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    pending_ = false;
    running_ = true;
    lock.unlock();
    pass();
    lock.lock();
    running_ = false;
    last_pass_end_ = std::chrono::steady_clock::now();
  }
}

std::size_t HeapReleaser::reclaimable(const HeapFigures& now) {
  if (now.resident_bytes == 0) return now.free_bytes;  // all of it when the resident set is unknown
  // What lies outside the allocator's use is an upper bound of what is not the allocator's.
  outside_bytes_ = std::min(outside_bytes_, outside_use(now));
  return std::min(now.free_bytes, saturating_minus(outside_use(now), outside_bytes_));
}

void HeapReleaser::pass() {
  if (reclaimable(probe_()) < policy_.min_reclaimable_bytes) return;
  HeapFigures after;
  bool trim = true;
  if (release_) {
    release_();
    after = probe_();
    trim = reclaimable(after) >= policy_.min_reclaimable_bytes;
  }
  if (trim) {
    trim_();
    after = probe_();
  }
  // Right after a release little freed memory is resident: what lies outside the allocator's
  // use is now mostly what is not the allocator's (threads' stacks may have grown since
  // start-up).
  if (after.resident_bytes > 0) outside_bytes_ = outside_use(after);
}

HeapReleaser::Probe process_heap_probe() {
  return [] {
    HeapFigures f;
    const struct mallinfo2 m = mallinfo2();
    f.free_bytes = m.fordblks;
    f.in_use_bytes = m.uordblks + m.hblkhd;
    // statm: sizes in pages; the second is the resident set.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
      unsigned long size = 0;
      unsigned long resident = 0;
      if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
        f.resident_bytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      }
      std::fclose(statm);
    }
    return f;
  };
}

std::size_t release_free_pages_in_slices(std::size_t budget) {
  // Largest first, so that long free runs cost few blocks. All lie below the mmap threshold
  // start-up sets; with a lower one the larger sizes come mapped and are skipped.
  static constexpr std::size_t kSliceBytes[] = {std::size_t{4} << 20, std::size_t{256} << 10,
                                                std::size_t{32} << 10, std::size_t{8} << 10};
  // Room left at each end of a block for the allocator's headers once it is free again.
  constexpr std::uintptr_t kHeaderRoom = 64;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> held;
  std::size_t taken = 0;
  std::size_t released = 0;
  try {
    for (const std::size_t size : kSliceBytes) {
      while (size <= budget - taken) {
        // Room in the list first: when even that fails, nothing is taken that could be lost.
        if (held.size() == held.capacity()) held.reserve(2 * held.size() + 64);
        // Free space lies below the program break: the main arena, the only one when the
        // process has one. A block beyond it grew the heap, or is another arena's or a mapped
        // chunk, and holds nothing resident to give back.
        const auto brk_before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
        void* block = std::malloc(size);
        if (block == nullptr) break;
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        if (start + size > brk_before) {
          std::free(block);
          break;
        }
        held.push_back(block);
        taken += size;
        const std::uintptr_t first = (start + kHeaderRoom + page - 1) & ~(page - 1);
        const std::uintptr_t last = (start + size - kHeaderRoom) & ~(page - 1);
        // The block is ours until freed, so no allocator lock is needed to drop its pages.
        if (last > first &&
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
          released += last - first;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what was taken goes back as it is.
  }
  for (void* block : held) std::free(block);
  return released;
}

HeapReleaser::Trim process_heap_release() {
  return [] { release_free_pages_in_slices(mallinfo2().fordblks); };
}

HeapReleaser::Trim process_heap_trim() {
  return [] { malloc_trim(0); };
}

HeapReleaseRoute::HeapReleaseRoute(HeapReleaser& releaser) {
  const std::lock_guard lock(route_mu);
  route_target = &releaser;
}

HeapReleaseRoute::~HeapReleaseRoute() {
  const std::lock_guard lock(route_mu);
  route_target = nullptr;
}

}  // namespace quor::runtime
