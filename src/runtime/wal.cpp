/*
 * Audit write-ahead log: each entry becomes one JSON line appended to a segment file named for the
 * entry's UTC date. start_wal_writer starts a writer thread that takes items from a shared
 * WalQueue, opens or switches segments by date, prunes the oldest beyond max_files and flushes
 * after each drained batch. The handle's destructor or shutdown_wal_writer releases the sender and
 * then waits a bounded time for the thread, which sets the shared finished flag after its final
 * flush. replay_audit_wal reads the segments back in name order into a capacity-bounded ring, and
 * WalDirLock keeps a second runtime out of the same directory.
 */
#include "runtime/wal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "quor/console_logger.h"
#include "runtime/text.h"

namespace quor::runtime {

namespace fs = std::filesystem;

namespace {

// A write that would push the buffer past this size flushes first; data of this size or more goes
// straight to the file.
constexpr std::size_t kSegmentBuffer = 8192;

std::string errno_text(int err) { return std::strerror(err); }

// An append-only segment file behind an 8 KiB buffer. Opened without following symlinks and
// private to this user; opened for reading too, only to look at the last byte.
class Segment {
 public:
  static std::unique_ptr<Segment> open(const fs::path& path, std::string& error) {
    // O_APPEND makes every write land at the current end of file; mode 0600 applies only when the
    // file is created.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno_text(errno);
      return nullptr;
    }
    auto segment = std::unique_ptr<Segment>(new Segment(fd));
    // A crash mid-write leaves a torn last line. One line feed ends it, so that it stays one
    // skipped line instead of swallowing the first entry written now; the bytes already there
    // are never touched.
    if (!ends_with_line_feed(fd)) segment->buffer_.push_back('\n');
    return segment;
  }
  // Flush errors are dropped here; the writer flushes and logs before it releases a segment.
  ~Segment() {
    flush();
    ::close(fd_);
  }
  bool write(std::string_view data, std::string& error) {
    // Example: with 8000 bytes buffered, a 300-byte line makes 8300, so the buffer is written out
    // before the line is appended; a 9000-byte line is written directly after that flush.
    if (buffer_.size() + data.size() > kSegmentBuffer && !flush(&error)) return false;
    if (data.size() >= kSegmentBuffer) return write_all(data, error);
    buffer_.append(data);
    return true;
  }
  // The buffer is cleared whether or not the write succeeded, so a later flush never writes the
  // same bytes again.
  bool flush(std::string* error = nullptr) {
    if (buffer_.empty()) return true;
    std::string err;
    const bool ok = write_all(buffer_, err);
    buffer_.clear();
    if (!ok && error != nullptr) *error = err;
    return ok;
  }

 private:
  explicit Segment(int fd) : fd_(fd) { buffer_.reserve(kSegmentBuffer); }
  // True for an empty file, and when the last byte cannot be read (nothing is added then).
  static bool ends_with_line_feed(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return true;
    char last = '\n';
    ssize_t n;
    do {
      // Reads only the byte at offset size-1, retrying when a signal interrupts the call.
      n = ::pread(fd, &last, 1, info.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
  }
  // Loops because write may accept only part of the data; an interrupted call is retried, and any
  // other error stops with its message.
  bool write_all(std::string_view data, std::string& error) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_;
  std::string buffer_;
};

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writer-thread state: the open segment and its date let write_item tell when an entry needs a
// different file.
struct WriterState {
  fs::path dir;
  std::uint64_t max_files;
  std::unique_ptr<Segment> segment;
  std::string date;
};

// The old segment is flushed before it is replaced so its buffered lines reach that file; a failed
// flush is logged and the switch goes on.
bool open_wal_segment(WriterState& st, const std::string& date) {
  if (st.segment) {
    std::string err;
    if (!st.segment->flush(&err)) {
      QUOR_LOG_WARN(kWalLogTarget, "audit wal: flush before rotation failed: " + err);
    }
  }
  std::error_code ec;
  fs::create_directories(st.dir, ec);
  if (ec) {
    QUOR_LOG_ERROR(kWalLogTarget, "audit wal: failed to create dir: " + ec.message());
    return false;
  }
  // Reopening a date that already has a file appends to it.
  const std::string name = "audit-" + date + ".jsonl";
  const fs::path path = st.dir / name;
  std::string err;
  auto segment = Segment::open(path, err);
  if (!segment) {
    QUOR_LOG_ERROR(kWalLogTarget, "audit wal: failed to open " + path.string() + ": " + err);
    return false;
  }
  st.segment = std::move(segment);
  st.date = date;

  // Keep at most max_files segments, the open one counted and never deleted (an entry with an
  // earlier date may have reopened an old file).
  auto names = list_wal_segments(st.dir);
  // For names this writer creates, string order is date order, so the oldest go first. Example:
  // max_files 3 and five segments give excess 2, and the two oldest names other than the open one
  // are unlinked; a failed unlink still counts toward excess.
  if (names.size() > st.max_files) {
    std::size_t excess = names.size() - st.max_files;
    for (const auto& old : names) {
      if (excess == 0) break;
      if (old == name) continue;
      const fs::path victim = st.dir / old;
      if (::unlink(victim.c_str()) != 0) {
        QUOR_LOG_WARN(kWalLogTarget,
                      "audit wal: failed to prune " + victim.string() + ": " + errno_text(errno));
      }
      --excess;
    }
  }
  return true;
}

void write_item(WriterState& st, const WalItem& item) {
  const std::string date = wal_date(item.entry.timestamp_unix_ms);
  // A segment is opened for the first item and whenever an entry's date differs from the open one;
  // if opening fails, this item is not written.
  if (!st.segment || date != st.date) {
    if (!open_wal_segment(st, date)) return;
  }
  // The line feed ends the entry so that replay can split on it.
  std::string line = format_wal_line(item.entry, item.seq);
  line.push_back('\n');
  std::string err;
  if (!st.segment->write(line, err)) {
    QUOR_LOG_ERROR(kWalLogTarget, "audit wal: write failed: " + err);
  }
}

void run_wal_writer(std::shared_ptr<WalQueue> queue, fs::path dir, std::uint64_t max_files,
                    std::shared_ptr<std::atomic<bool>> finished) {
  WriterState st{std::move(dir), max_files, nullptr, {}};
  while (true) {
    // Blocks until an item arrives; an empty result ends the loop. The rest of the queue is
    // drained without blocking, and the segment is flushed once per batch, not per line.
    auto item = queue->recv_blocking();
    if (!item) break;
    write_item(st, *item);
    while (auto more = queue->try_recv()) write_item(st, *more);
    if (st.segment) {
      std::string err;
      if (!st.segment->flush(&err)) {
        QUOR_LOG_WARN(kWalLogTarget, "audit wal: flush after drain failed: " + err);
      }
    }
  }
  if (st.segment) {
    std::string err;
    if (!st.segment->flush(&err)) {
      QUOR_LOG_WARN(kWalLogTarget, "audit wal: final flush on shutdown failed: " + err);
    }
    st.segment.reset();
  }
  // The release store pairs with the acquire loads in shutdown_wal_writer, so a reader that sees
  // true also sees the final flush and close as done.
  finished->store(true, std::memory_order_release);
}

void warn_not_finished() {
  QUOR_LOG_WARN(kWalLogTarget, "audit wal: writer thread did not finish within " +
                                   std::to_string(kWalJoinWaitMs) + "ms, proceeding");
}

// A missing key or a non-string value gives an empty string, so a malformed field never stops
// replay.
std::string json_text(const nlohmann::json& v, const char* key) {
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

WalWriterHandle::WalWriterHandle(std::thread thread, std::shared_ptr<std::atomic<bool>> finished,
                                 std::shared_ptr<WalSender> sender)
    : thread_(std::move(thread)), finished_(std::move(finished)), sender_(std::move(sender)) {}

std::shared_ptr<WalSender> WalWriterHandle::sender() {
  std::lock_guard lock(sender_mu_);
  return sender_;
}

std::shared_ptr<WalSender> WalWriterHandle::take_sender() {
  std::lock_guard lock(sender_mu_);
  // Moving out leaves sender_ null, so later calls to sender or take_sender return null.
  return std::move(sender_);
}

std::optional<std::thread> WalWriterHandle::take_thread() {
  std::lock_guard lock(thread_mu_);
  // Moving from the optional leaves it holding a non-joinable thread; reset empties it so that a
  // second take returns nothing.
  auto t = std::move(thread_);
  thread_.reset();
  return t;
}

WalWriterHandle::~WalWriterHandle() {
  // The sender is released first, because the writer loop leaves only once recv_blocking yields
  // nothing.
  take_sender().reset();
  auto thread = take_thread();
  if (!thread) return;
  // Wait for the writer through a helper so that a writer stuck on a dead disk cannot hold the
  // process: after 2 s both threads are left behind.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread joiner;
  try {
    // The writer thread moves into the joiner, so this destructor never joins it directly; the
    // promise reports when that join has returned.
    joiner = std::thread([t = std::move(*thread), done]() mutable {
      pthread_setname_np(pthread_self(), "quor-wal-join");
      t.join();
      done->set_value();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn WAL join thread: %s\n", e.what());
    std::abort();
  }
  // The joiner is detached in both cases; when the join finished in time, it is already about to
  // exit.
  if (future.wait_for(std::chrono::milliseconds(kWalJoinWaitMs)) != std::future_status::ready) {
    warn_not_finished();
  }
  joiner.detach();
}

std::string wal_date(std::int64_t unix_ms) {
  // Floor division so that times before 1970 fall on the previous day.
  std::int64_t days = unix_ms / 86400000;
  if (unix_ms % 86400000 < 0) --days;
  // Civil date from days since 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // Far larger than a ten-character date, so a year with more digits or a minus sign still fits.
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

// Keys are written in this fixed order, with seq and timestamp_unix_ms as bare numbers and every
// text field escaped; replay_audit_wal reads back the same keys.
std::string format_wal_line(const AuditEntry& e, std::uint64_t seq) {
  std::string line;
  line.reserve(128);
  line += "{\"seq\":";
  line += std::to_string(seq);
  line += ",\"entry_id\":";
  append_json_string(line, e.entry_id);
  line += ",\"request_id\":";
  append_json_string(line, e.request_id);
  line += ",\"tenant_id\":";
  append_json_string(line, e.tenant_id);
  line += ",\"node_id\":";
  append_json_string(line, e.node_id);
  line += ",\"action\":";
  append_json_string(line, e.action);
  line += ",\"outcome\":";
  append_json_string(line, e.outcome);
  line += ",\"detail_json\":";
  append_json_string(line, e.detail_json);
  line += ",\"timestamp_unix_ms\":";
  line += std::to_string(e.timestamp_unix_ms);
  line += "}";
  return line;
}

std::vector<std::string> list_wal_segments(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Filenames are converted to valid UTF-8 before matching, so every returned name is valid
    // UTF-8.
    std::string name = to_valid_utf8(it->path().filename().string());
    // Twelve characters is the prefix plus the suffix, so a match cannot have them overlap.
    if (name.size() >= 12 && name.starts_with("audit-") && name.ends_with(".jsonl")) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

WalReplay replay_audit_wal(const fs::path& dir, std::uint64_t capacity) {
  WalReplay out;
  std::error_code ec;
  // A missing directory, or an error while checking it, yields an empty replay.
  if (!fs::exists(dir, ec) || ec) return out;

  std::deque<WalItem> kept;
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  for (const auto& name : list_wal_segments(dir)) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) continue;
    std::string line;
    // A read error other than a bad line ends this file; the replay goes on with the next.
    while (std::getline(in, line)) {
      // Strips the carriage return of a CRLF line. Lines that are not UTF-8, are blank after
      // trimming or do not parse are skipped uncounted; parse runs with exceptions off, so a torn
      // line shows up as discarded.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line) || trim_unicode(line).empty()) continue;
      const auto v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_discarded()) continue;

      WalItem item;
      // A JSON value that is not an object is still counted, with the item's default seq and
      // fields.
      if (v.is_object()) {
        if (const auto it = v.find("seq"); it != v.end() && it->is_number_unsigned()) {
          item.seq = it->get<std::uint64_t>();
        }
        item.entry.entry_id = json_text(v, "entry_id");
        item.entry.request_id = json_text(v, "request_id");
        item.entry.tenant_id = json_text(v, "tenant_id");
        item.entry.node_id = json_text(v, "node_id");
        item.entry.action = json_text(v, "action");
        item.entry.outcome = json_text(v, "outcome");
        item.entry.detail_json = json_text(v, "detail_json");
        if (const auto it = v.find("timestamp_unix_ms"); it != v.end()) {
          // nlohmann stores non-negative integers as unsigned, so this branch sees only negative
          // values; unsigned ones are kept only when they fit int64, and anything else leaves the
          // default timestamp.
          if (it->is_number_integer() && !it->is_number_unsigned()) {
            item.entry.timestamp_unix_ms = it->get<std::int64_t>();
          } else if (it->is_number_unsigned() &&
                     it->get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            item.entry.timestamp_unix_ms = static_cast<std::int64_t>(it->get<std::uint64_t>());
          }
        }
      }
      // The first counted item sets lowest, so min and max start from a real sequence number.
      if (out.parsed == 0) lowest = item.seq;
      lowest = std::min(lowest, item.seq);
      highest = std::max(highest, item.seq);
      ++out.parsed;
      kept.push_back(std::move(item));
      // Only the last capacity items read are kept; with capacity 0 none are kept, but parsed
      // still counts every line.
      if (kept.size() > capacity) kept.pop_front();
    }
  }

  if (out.parsed > 0) {
    // Example: seqs 5, 6 and 8 give expected 4 and parsed 3, so one gap is logged. Duplicate
    // numbers raise parsed and can hide a gap.
    const std::uint64_t expected = highest >= lowest ? (highest - lowest) + 1 : 1;
    if (out.parsed < expected) {
      QUOR_LOG_WARN(kWalLogTarget,
                    "audit wal: detected " + std::to_string(expected - out.parsed) +
                        " sequence gap(s) during replay (min_seq=" + std::to_string(lowest) +
                        ", max_seq=" + std::to_string(highest) +
                        ", parsed=" + std::to_string(out.parsed) + ")");
    }
    // Saturates at the largest value instead of wrapping to 0.
    out.next_seq = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
  }
  // Stable, so entries with equal seq keep their file order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const WalItem& a, const WalItem& b) { return a.seq < b.seq; });
  for (auto& item : kept) out.ring.push_back(std::move(item.entry));
  return out;
}

std::unique_ptr<WalWriterHandle> start_wal_writer(const fs::path& dir, std::uint64_t max_files,
                                                  std::size_t queue_capacity) {
  auto queue = std::make_shared<WalQueue>(queue_capacity);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copies of the queue, directory and finished flag; the handle's sender
  // shares the same queue.
  std::thread thread([queue, dir, max_files, finished] {
    pthread_setname_np(pthread_self(), "quor-wal-writer");
    run_wal_writer(queue, dir, max_files, finished);
  });
  return std::make_unique<WalWriterHandle>(std::move(thread), std::move(finished),
                                           std::make_shared<WalSender>(std::move(queue)));
}

asio::awaitable<void> shutdown_wal_writer(WalWriterHandle& handle) {
  handle.take_sender().reset();
  auto thread = handle.take_thread();
  if (!thread) co_return;
  // Polls the finished flag every 10 ms on the coroutine's executor instead of blocking it in
  // join; join runs only once the flag is set, so it returns at once. Example: a 100 ms limit
  // gives ten checks plus the one after the loop.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int waited = 0; waited < kWalJoinWaitMs; waited += 10) {
    if (handle.finished()->load(std::memory_order_acquire)) {
      thread->join();
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (handle.finished()->load(std::memory_order_acquire)) {
    thread->join();
    co_return;
  }
  // A writer still running after the limit is detached and left behind.
  warn_not_finished();
  thread->detach();
}

std::unique_ptr<WalDirLock> WalDirLock::acquire(const fs::path& dir, std::string& error) {
  const fs::path path = dir / ".quor-wal.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open audit wal lock " + path.string() + ": " + errno_text(errno);
    return nullptr;
  }
  // The lock is exclusive and non-blocking: EWOULDBLOCK means another open file holds it. It lasts
  // as long as fd stays open, so the destructor's close releases it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    error = err == EWOULDBLOCK
                ? "audit wal directory " + dir.string() + " is in use by another quor runtime"
                : "cannot lock audit wal directory " + dir.string() + ": " + errno_text(err);
    return nullptr;
  }
  return std::unique_ptr<WalDirLock>(new WalDirLock(fd));
}

WalDirLock::~WalDirLock() { ::close(fd_); }

}  // namespace quor::runtime
