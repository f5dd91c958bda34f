#pragma once
// The in-memory audit ring: the newest entries, oldest first, behind a plain mutex that is held
// only to place or copy entries. An entry's sequence number is drawn in the same critical
// section that gives it its place, so the ring's order is the sequence order, and whatever the
// appender hands on from inside that section (the write-ahead log) leaves in that order too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "state/shared_records.h"

namespace quor::runtime {

class AuditRing {
 public:
  AuditRing() = default;
  AuditRing(const AuditRing&) = delete;
  AuditRing& operator=(const AuditRing&) = delete;

  // Numbers `entry` with the next value of `seq`, appends it and drops the oldest entries so
  // that at most `capacity` remain (the new one always stays). Then, still inside the critical
  // section, calls `in_order(number)`: calls made there happen in sequence order. `in_order`
  // must be short, must not block or suspend and must not touch this ring. After start-up every
  // change to `seq` goes through here. Returns the number given.
  template <typename InOrder>
  std::uint64_t append(AuditEntry entry, std::atomic<std::uint64_t>& seq, std::size_t capacity,
                       InOrder&& in_order) {
    std::optional<AuditEntry> evicted;  // freed after the lock
    std::lock_guard lock(mutex_);
    const std::uint64_t number = seq.fetch_add(1, std::memory_order_relaxed);
    while (!entries_.empty() && entries_.size() >= capacity) {
      evicted = std::move(entries_.front());
      entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
    in_order(number);
    return number;
  }

  // A copy of every entry, oldest first.
  std::vector<AuditEntry> snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

  // Calls `fn(const AuditEntry&)` on the entries oldest first, under the lock, until it returns
  // false. `fn` must be short: appenders wait for it.
  template <typename Fn>
  void visit(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    for (const AuditEntry& entry : entries_) {
      if (!fn(entry)) return;
    }
  }

  // Start-up: takes the replayed entries as the ring's content.
  void replace(std::deque<AuditEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_.swap(entries);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<AuditEntry> entries_;
};

}  // namespace quor::runtime
