#pragma once
// The audit write-ahead log: one JSON line per audit entry in a file per UTC day, written by a
// dedicated thread fed through a bounded queue, replayed into the audit ring at start-up.

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/sync/bounded_channel.h"
#include "state/shared_records.h"

namespace quor::runtime {

// The log target of the write-ahead log's messages, wherever they are written from.
inline constexpr std::string_view kWalLogTarget = "quor_runtime::runtime::wal";

inline constexpr std::size_t kWalQueueCapacity = 16384;
inline constexpr int kWalJoinWaitMs = 2000;

struct WalItem {
  AuditEntry entry;
  std::uint64_t seq = 0;
};

using WalQueue = sync::BoundedChannel<WalItem>;

// Closes the queue when the last reference goes: the handle holds one, and every append in
// progress holds another, so the writer sees the end only after those appends are queued.
class WalSender {
 public:
  explicit WalSender(std::shared_ptr<WalQueue> queue) : queue_(std::move(queue)) {}
  ~WalSender() { queue_->close(); }
  WalSender(const WalSender&) = delete;
  WalSender& operator=(const WalSender&) = delete;
  WalQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<WalQueue> queue_;
};

// The writer thread and the queue's sending end, each taken out exactly once at shutdown.
class WalWriterHandle {
 public:
  WalWriterHandle(std::thread thread, std::shared_ptr<std::atomic<bool>> finished,
                  std::shared_ptr<WalSender> sender);
  // Closes the queue and gives the writer 2 s to finish through the "quor-wal-join" helper.
  ~WalWriterHandle();

  // A reference to the sending end, or null once shutdown has taken it.
  std::shared_ptr<WalSender> sender();
  std::shared_ptr<WalSender> take_sender();
  std::optional<std::thread> take_thread();
  const std::shared_ptr<std::atomic<bool>>& finished() const { return finished_; }
  std::atomic<std::uint64_t>& backpressure_count() { return backpressure_; }

 private:
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::mutex sender_mu_;
  std::shared_ptr<WalSender> sender_;
  std::atomic<std::uint64_t> backpressure_{0};
};

// "YYYY-MM-DD" of the UTC day holding `unix_ms` (floor division, proleptic Gregorian).
std::string wal_date(std::int64_t unix_ms);

// One log line without its line feed: keys in fixed order, no white space.
std::string format_wal_line(const AuditEntry& entry, std::uint64_t seq);

// Segment file names ("audit-*.jsonl") in byte order; empty when the folder cannot be read.
std::vector<std::string> list_wal_segments(const std::filesystem::path& dir);

struct WalReplay {
  std::deque<AuditEntry> ring;  // the newest `capacity` entries, in sequence order
  std::uint64_t next_seq = 1;   // highest parsed sequence number + 1 (saturating), or 1
  std::uint64_t parsed = 0;
};

// Reads every segment back; damaged lines are skipped, gaps are logged once.
WalReplay replay_audit_wal(const std::filesystem::path& dir, std::uint64_t capacity);

// Starts "quor-wal-writer" on a fresh queue. Throws std::system_error when the thread cannot be
// started.
std::unique_ptr<WalWriterHandle> start_wal_writer(const std::filesystem::path& dir,
                                                  std::uint64_t max_files,
                                                  std::size_t queue_capacity = kWalQueueCapacity);

// Closes the queue and waits (checking every 10 ms, at most 2 s) for the writer to finish.
asio::awaitable<void> shutdown_wal_writer(WalWriterHandle& handle);

// Holds an exclusive lock on a write-ahead-log folder for the life of the process, so that two
// runtimes never interleave lines in one file.
class WalDirLock {
 public:
  // Creates the folder if needed and takes the lock; the error text on failure.
  static std::unique_ptr<WalDirLock> acquire(const std::filesystem::path& dir, std::string& error);
  ~WalDirLock();

 private:
  explicit WalDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quor::runtime
