#pragma once
// The in-memory audit ring: the newest entries, oldest first. Entries live in fixed-size chunks
// that a shared, copy-on-write chunk list holds. An append takes a plain mutex for a step whose
// cost does not depend on the ring's size: it draws the sequence number, places the entry and
// moves the front past the evicted one, so the ring's order is the sequence order, and whatever
// the appender hands on from inside that step (the write-ahead log) leaves in that order too.
// A reader takes the mutex only to copy a handle to the chunk list and the bounds of the live
// entries, then walks them without it: an append never waits for a walk, however long the ring.
// An entry is never changed once placed; an evicted entry is freed with its chunk, once every
// walk that could still see it has let the chunk go.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "state/shared_records.h"

namespace quor::runtime {

// A fixed number of entry slots, filled front to back and never rewritten. Only the ring's
// critical section places entries; slots past a walk's bounds are never read by it.
class AuditChunk {
 public:
  explicit AuditChunk(std::size_t slots) : slots_(slots), entries_(alloc().allocate(slots)) {}
  ~AuditChunk() {
    std::destroy_n(entries_, filled_);
    alloc().deallocate(entries_, slots_);
  }
  AuditChunk(const AuditChunk&) = delete;
  AuditChunk& operator=(const AuditChunk&) = delete;

  std::size_t slots() const { return slots_; }
  std::size_t filled() const { return filled_; }
  bool full() const { return filled_ == slots_; }
  void place(AuditEntry&& entry) { std::construct_at(entries_ + filled_++, std::move(entry)); }
  const AuditEntry& at(std::size_t i) const { return entries_[i]; }

 private:
  static std::allocator<AuditEntry> alloc() { return {}; }
  const std::size_t slots_;
  std::size_t filled_ = 0;
  AuditEntry* const entries_;
};

class AuditRing {
 public:
  AuditRing() : chunks_(std::make_shared<const Chunks>()) {}
  AuditRing(const AuditRing&) = delete;
  AuditRing& operator=(const AuditRing&) = delete;

  // Numbers `entry` with the next value of `seq`, appends it and evicts the oldest entries so
  // that at most `capacity` remain (the new one always stays). Then, still inside the critical
  // section, calls `in_order(number)`: calls made there happen in sequence order. `in_order`
  // must be short, must not block or suspend and must not touch this ring. After start-up every
  // change to `seq` goes through here. Returns the number given.
  template <typename InOrder>
  std::uint64_t append(AuditEntry entry, std::atomic<std::uint64_t>& seq, std::size_t capacity,
                       InOrder&& in_order) {
    // Declared before the lock, so that a chunk or chunk list let go here is freed after it.
    std::shared_ptr<AuditChunk> fresh;
    std::shared_ptr<const Chunks> retired;
    std::unique_lock lock(mutex_);
    Eviction eviction = plan_eviction(capacity);
    // A new chunk is made outside the lock; the plan is made again once it is back.
    while (eviction.needs_chunk && !fresh) {
      lock.unlock();
      fresh = std::make_shared<AuditChunk>(chunk_slots(capacity));
      lock.lock();
      eviction = plan_eviction(capacity);
    }
    // The new list is built before anything changes, so a failed allocation leaves the ring
    // as it was.
    std::shared_ptr<Chunks> next;
    if (eviction.spent_chunks > 0 || eviction.needs_chunk) {
      next = std::make_shared<Chunks>(
          chunks_->begin() + static_cast<std::ptrdiff_t>(eviction.spent_chunks), chunks_->end());
      if (eviction.needs_chunk) next->push_back(std::move(fresh));
    }
    const std::uint64_t number = seq.fetch_add(1, std::memory_order_relaxed);
    head_ = eviction.head;
    size_ = eviction.size;
    if (next) retired = std::exchange(chunks_, std::move(next));
    chunks_->back()->place(std::move(entry));
    ++size_;
    in_order(number);
    return number;
  }

  // Calls `fn(const AuditEntry&)` on the entries oldest first, as they stood when the call
  // began, until it returns false. No lock is held while `fn` runs: appends go on meanwhile.
  template <typename Fn>
  void visit(Fn&& fn) const {
    const Walk walk = begin_walk();
    const Chunks& chunks = *walk.chunks;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      const AuditChunk& chunk = *chunks[c];
      const std::size_t end = c + 1 == chunks.size() ? walk.last_filled : chunk.slots();
      for (std::size_t i = c == 0 ? walk.head : 0; i < end; ++i) {
        if (!fn(chunk.at(i))) return;
      }
    }
  }

  // A copy of every entry, oldest first.
  std::vector<AuditEntry> snapshot() const {
    std::vector<AuditEntry> out;
    visit([&out](const AuditEntry& entry) {
      out.push_back(entry);
      return true;
    });
    return out;
  }

  // Start-up: takes the replayed entries as the ring's content.
  void replace(std::deque<AuditEntry> entries) {
    auto chunks = std::make_shared<Chunks>();
    const std::size_t slots = chunk_slots(entries.size());
    for (AuditEntry& entry : entries) {
      if (chunks->empty() || chunks->back()->full()) {
        chunks->push_back(std::make_shared<AuditChunk>(slots));
      }
      chunks->back()->place(std::move(entry));
    }
    std::shared_ptr<const Chunks> retired;
    std::lock_guard lock(mutex_);
    retired = std::exchange(chunks_, std::move(chunks));
    head_ = 0;
    size_ = entries.size();
  }

 private:
  using Chunks = std::vector<std::shared_ptr<AuditChunk>>;

  // What a walk needs: the chunk list, the first live slot of its first chunk and the filled
  // slots of its last (the only one appends still write to).
  struct Walk {
    std::shared_ptr<const Chunks> chunks;
    std::size_t head = 0;
    std::size_t last_filled = 0;
  };

  // About 64 chunks to a full ring, so that a chunk list costs little to copy, while evicted
  // entries waiting for their chunk to empty stay a small share of the ring.
  static std::size_t chunk_slots(std::size_t capacity) {
    const std::size_t wanted = (capacity + 63) / 64;
    return std::clamp<std::size_t>(
        wanted, std::max<std::size_t>(1, std::min<std::size_t>(capacity, 256)), 8192);
  }

  // What evicting down to room for one more entry does: the new front position and size, the
  // front chunks it empties, and whether the entry then needs a new chunk at the back.
  struct Eviction {
    std::size_t head = 0;
    std::size_t size = 0;
    std::size_t spent_chunks = 0;
    bool needs_chunk = false;
  };

  Eviction plan_eviction(std::size_t capacity) const {
    Eviction e{head_, size_, 0, false};
    const Chunks& chunks = *chunks_;
    while (e.size > 0 && e.size >= capacity) {
      --e.size;
      if (++e.head == chunks[e.spent_chunks]->slots()) {
        ++e.spent_chunks;
        e.head = 0;
      }
    }
    e.needs_chunk = e.spent_chunks == chunks.size() || chunks.back()->full();
    return e;
  }

  Walk begin_walk() const {
    std::lock_guard lock(mutex_);
    return {chunks_, head_, chunks_->empty() ? 0 : chunks_->back()->filled()};
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Chunks> chunks_;
  std::size_t head_ = 0;  // first live slot of the front chunk
  std::size_t size_ = 0;
};

}  // namespace quor::runtime
