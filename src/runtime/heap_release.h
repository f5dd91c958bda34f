#pragma once
// Giving freed memory back to the system. The process keeps what it frees for reuse (start-up
// raises the allocator's trim threshold for bulk transfers), so the resident size would not fall
// after a background pass removes many records at once; such a pass calls `request_heap_release`
// afterwards. (Large replies need none: their bytes live in blocks of their own, mapped_bytes.h.)
//
// A trim walks each malloc arena's free chunks under that arena's lock and hands their pages to
// the kernel one madvise at a time: with a single arena every allocation in the process waits
// for it. So requests only wake a releaser thread of the process's own, which coalesces them,
// keeps a minimum spacing between passes, and acts only when much freed memory is still
// resident; the steady churn of a loaded runtime stays in the allocator for reuse. It first hands
// back what it can without holding an arena's lock for long, and trims only when that leaves
// much freed memory resident.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace quor::runtime {

// Asks for the allocator's free pages to be returned to the kernel. Callers are background
// passes that removed records; it never makes its caller wait for the release. Without
// an installed releaser (a `HeapReleaseRoute`) it does nothing.
void request_heap_release();

// What the releaser decides on, in bytes.
struct HeapFigures {
  std::size_t free_bytes = 0;      // free in the allocator's arenas, resident or not
  std::size_t in_use_bytes = 0;    // handed out by the allocator (arenas and mapped chunks)
  std::size_t resident_bytes = 0;  // the process's resident set
};

struct HeapReleasePolicy {
  // Freed memory still resident below this stays for reuse. A loaded runtime frees and
  // allocates a few MiB per sweep (frame buffers, replay lists); handing those pages back only
  // to fault them in again would cost a trim per sweep for nothing. 64 MiB is a quarter of the
  // free space the allocator already keeps at the top of its heap (M_TRIM_THRESHOLD), and far
  // below what a removal worth giving back frees (hundreds of ended sessions).
  std::size_t min_reclaimable_bytes = std::size_t{64} << 20;
  // A pass waits this long after the first request it serves: the requests of one burst (several
  // sweeps ending together) and the memory freed just after a request are taken in one pass.
  std::chrono::milliseconds settle{200};
  // Between the end of one pass and the start of the next, at least this long.
  std::chrono::milliseconds min_spacing{1000};
};

// Serves release requests on a thread of its own. `probe` reads the figures, `trim` returns the
// free pages; `release` (optional) returns what it can of them without long lock holds and runs
// first, and `trim` then runs only if much freed memory is still resident. All run only on that
// thread. The resident memory that is not the allocator's (code, stacks, kernel buffers) is taken
// as what lay outside the allocator's use at construction and after each release or trim, and
// lowered whenever a probe shows less; what lies beyond it and beyond the memory in use counts as
// freed and resident, at most the allocator's free bytes.
class HeapReleaser {
 public:
  using Probe = std::function<HeapFigures()>;
  using Trim = std::function<void()>;

  // Probes once on the calling thread for the starting figures, then starts the thread.
  HeapReleaser(HeapReleasePolicy policy, Probe probe, Trim trim);
  HeapReleaser(HeapReleasePolicy policy, Probe probe, Trim release, Trim trim);
  // `stop()`.
  ~HeapReleaser();

  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // Schedules a pass unless one is already waiting; a request while a pass runs schedules one
  // more after it. Never waits for a pass; does nothing after `stop()`.
  void request();

  // Drops a waiting pass, lets a running one end and joins the thread: no pass starts after it
  // returns.
  void stop();

  // True when no pass is waiting or running.
  bool idle() const;

 private:
  void run();
  void pass();
  // Freed memory still resident by `now`, after lowering the outside level to it.
  std::size_t reclaimable(const HeapFigures& now);

  const HeapReleasePolicy policy_;
  const Probe probe_;
  const Trim release_;
  const Trim trim_;
  // Touched by the releaser thread only (and by the constructor before it starts).
  std::size_t outside_bytes_ = 0;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point first_request_;
  std::chrono::steady_clock::time_point last_pass_end_ =
      std::chrono::steady_clock::time_point::min();
  std::thread thread_;
};

// The process's own releaser: glibc's figures (mallinfo2, /proc/self/statm), the release in
// slices below and malloc_trim.
HeapReleaser::Probe process_heap_probe();
HeapReleaser::Trim process_heap_release();
HeapReleaser::Trim process_heap_trim();

// Returns free pages of the main malloc arena (the heap below the program break, the only arena
// when the process has one) to the kernel without holding the arena's lock while the kernel
// drops them: takes free blocks from the allocator, largest sizes first and one short lock each,
// hands back their pages while it owns them, and frees them all at the end, where they join the
// free space again with their pages no longer resident. Takes at most `budget` bytes, and stops
// taking a size once a block of it did not come from free space below the break (the heap grew
// for it, or the calling thread allocates from another arena). Meanwhile other threads allocate
// elsewhere. What stays resident: the first page of each block (the allocator's header) and free
// runs shorter than the smallest size. Returns the bytes whose pages were handed back.
std::size_t release_free_pages_in_slices(std::size_t budget);

// Makes `request_heap_release` reach `releaser` until destroyed. One route at a time; the
// releaser must outlive it. Destruction waits for a request that is reaching the releaser.
class HeapReleaseRoute {
 public:
  explicit HeapReleaseRoute(HeapReleaser& releaser);
  ~HeapReleaseRoute();

  HeapReleaseRoute(const HeapReleaseRoute&) = delete;
  HeapReleaseRoute& operator=(const HeapReleaseRoute&) = delete;
};

}  // namespace quor::runtime
