/*
 * Tests the audit write-ahead log end to end. Pure helpers pick a segment's UTC day and render an
 * entry as one JSON line. A background writer, fed through a queue, appends to per-day
 * "audit-<day>.jsonl" segments and prunes old ones. Replay rebuilds a bounded ring and the next
 * sequence number from whatever segments remain, and a directory lock admits one holder at a time.
 * Writer tests go through write_through_writer, which starts a writer, queues items and shuts it
 * down, so everything queued is written before the files are read.
 */
#include "runtime/wal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quor/console_logger.h"
#include "support/coro.h"
#include "support/e2e_harness.h"

namespace quor::runtime {
namespace {

namespace fs = std::filesystem;
using quor::testing::make_temp_dir;
using quor::testing::read_file;
using quor::testing::run_coro;

constexpr std::int64_t kDay = 86400000;

// Owns a fresh directory for one test and removes it with all its contents when the test ends,
// including after a failed ASSERT returns early.
struct TempDir {
  fs::path path = make_temp_dir("quor-wal-test");
  ~TempDir() { fs::remove_all(path); }
};

// Every id is fixed, so tests tell entries apart only by seq, action and timestamp. The replay
// tests keep several entries that share entry_id "audit-1".
AuditEntry entry_at(std::int64_t ts, std::string action = "node.registered") {
  AuditEntry e;
  e.entry_id = "audit-1";
  e.request_id = "req-1";
  e.tenant_id = "acme";
  e.node_id = "node-1";
  e.action = std::move(action);
  e.outcome = "success";
  e.detail_json = "{}";
  e.timestamp_unix_ms = ts;
  return e;
}

// Binary mode makes each line end in a bare "\n", and the default mode truncates any existing
// file. Raw lines let tests plant torn, blank or non-JSON content that the writer itself never
// produces.
void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& l : lines) out << l << "\n";
}

// Feeds items to a fresh writer and shuts it down, which flushes everything queued.
void write_through_writer(const fs::path& dir, const std::vector<WalItem>& items,
                          std::uint64_t max_files = 7) {
  auto handle = start_wal_writer(dir, max_files);
  for (auto item : items) {
    // A failed ASSERT returns only from this helper and skips the explicit shutdown. The calling
    // test carries on.
    ASSERT_EQ(handle->sender()->queue().try_send(item), sync::TrySendResult::sent);
  }
  // Shutdown is a coroutine, so run_coro drives it to completion before the caller looks at the
  // directory.
  run_coro(shutdown_wal_writer(*handle));
}

// Floor division matters only before the epoch. -1 ms divided by kDay truncates to day 0, the
// first epoch day, while flooring gives day -1 and the day before it.
TEST(WalDate, UtcDaysWithFloorDivision) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01"},  {kDay - 1, "1970-01-01"},      {kDay, "1970-01-02"},
      {-1, "1969-12-31"}, {1772841600000, "2026-03-07"}, {951782400000, "2000-02-29"},
  };
  for (const auto& [ms, date] : cases) EXPECT_EQ(wal_date(ms), date) << ms;
}

TEST(WalLine, KeyOrderAndEscaping) {
  // A negative timestamp checks that the number is written signed, as -5.
  AuditEntry e = entry_at(-5);
  e.detail_json = std::string("{\"a\":\"q\\\" \t\x01/\x7f\xC3\xA9\"}");
  // Keys come in a fixed order, seq first and timestamp_unix_ms last. detail_json is embedded as a
  // JSON string, not as a nested object.
  EXPECT_EQ(format_wal_line(e, 42),
            "{\"seq\":42,\"entry_id\":\"audit-1\",\"request_id\":\"req-1\",\"tenant_id\":\"acme\","
            "\"node_id\":\"node-1\",\"action\":\"node.registered\",\"outcome\":\"success\","
            "\"detail_json\":\"{\\\"a\\\":\\\"q\\\\\\\" \\t\\u0001/\x7f\xC3\xA9\\\"}\","
            "\"timestamp_unix_ms\":-5}");
}

TEST(WalWriter, WritesOneFilePerUtcDayAndAppendsToEarlierDays) {
  TempDir tmp;
  const fs::path dir = tmp.path / "nested" / "audit";  // created by the first write
  // The third item goes back to the first day after the second day's file is open. The writer must
  // reopen that earlier segment rather than write into whichever file is current.
  write_through_writer(dir, {{entry_at(0), 1}, {entry_at(kDay), 2}, {entry_at(kDay - 1), 3}});

  EXPECT_EQ(list_wal_segments(dir),
            (std::vector<std::string>{"audit-1970-01-01.jsonl", "audit-1970-01-02.jsonl"}));
  const std::string first = read_file(dir / "audit-1970-01-01.jsonl");
  EXPECT_NE(first.find("\"seq\":1,"), std::string::npos);
  EXPECT_NE(first.find("\"seq\":3,"), std::string::npos);
  // Two lines means seq 1 and seq 3 landed here and seq 2 did not.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  // Masking with perms::all keeps only the mode bits: owner read and write, nothing for group or
  // others.
  EXPECT_EQ(fs::status(dir / "audit-1970-01-01.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WalWriter, PrunesOldestSegmentsButNeverTheOpenOne) {
  TempDir tmp;
  // Seven pre-made one-line segments already fill the cap of seven.
  for (int d = 1; d <= 7; ++d) {
    write_lines(tmp.path / ("audit-2026-01-0" + std::to_string(d) + ".jsonl"), {"{}"});
  }
  // A new day: the eighth segment pushes out only the oldest.
  write_through_writer(tmp.path, {{entry_at(1767916800000), 1}});  // 2026-01-09
  auto names = list_wal_segments(tmp.path);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "audit-2026-01-02.jsonl");
  EXPECT_EQ(names.back(), "audit-2026-01-09.jsonl");

  // An entry dated before every kept segment reopens the oldest day: that file stays.
  write_through_writer(tmp.path, {{entry_at(1767225600000), 2}});  // 2026-01-01
  names = list_wal_segments(tmp.path);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "audit-2026-01-01.jsonl");
  EXPECT_EQ(std::count(names.begin(), names.end(), "audit-2026-01-02.jsonl"), 0);
}

TEST(WalWriter, RefusesToFollowASymlinkedSegment) {
  TempDir tmp;
  const fs::path target = tmp.path / "elsewhere.txt";
  write_lines(target, {"keep"});
  fs::create_symlink(target, tmp.path / "audit-1970-01-01.jsonl");
  logger::ScopedLogCapture capture("error");
  write_through_writer(tmp.path, {{entry_at(0), 1}});
  // The link target is untouched, so nothing was written through the symlink.
  EXPECT_EQ(read_file(target), "keep\n");
  bool logged = false;
  for (const auto& l : capture.lines())
    logged |= l.text.find("audit wal: failed to open") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(WalReplay, SkipsDamagedLinesCountsParsedOnesAndReportsGaps) {
  TempDir tmp;
  const std::string ok1 = format_wal_line(entry_at(10, "a"), 1);
  const std::string ok2 = format_wal_line(entry_at(20, "b"), 2);
  const std::string ok4 = format_wal_line(entry_at(40, "d"), 4);
  // One valid line, a broken object, an empty line, a blank line and a valid line with a trailing
  // carriage return. Seq 2 comes before seq 1 in the file, which shows that replay sorts.
  write_lines(tmp.path / "audit-1970-01-01.jsonl", {ok2, "{", "", "   ", ok1 + "\r"});
  // The undecodable bytes sit in a second segment. notes.txt holds a valid line but does not match
  // the segment naming, so replay ignores it.
  write_lines(tmp.path / "audit-1970-01-02.jsonl", {"\xff\xfe", ok4});
  write_lines(tmp.path / "notes.txt", {ok4});

  logger::ScopedLogCapture capture("warn");
  const auto replay = replay_audit_wal(tmp.path, 10);
  // Three lines parse: seq 1 with its CR tolerated, seq 2 and seq 4.
  EXPECT_EQ(replay.parsed, 3u);
  // next_seq is the highest seq seen plus one: 4 + 1 = 5.
  EXPECT_EQ(replay.next_seq, 5u);
  ASSERT_EQ(replay.ring.size(), 3u);
  EXPECT_EQ(replay.ring[0].action, "a");  // sorted by sequence number
  EXPECT_EQ(replay.ring[1].action, "b");
  EXPECT_EQ(replay.ring[2].action, "d");
  EXPECT_EQ(replay.ring[2].timestamp_unix_ms, 40);
  const auto lines = capture.lines();
  // Only the gap summary appears at warn. The damaged lines raise no warning of their own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(
                "audit wal: detected 1 sequence gap(s) during replay (min_seq=1, max_seq=4, "
                "parsed=3)"),
            std::string::npos);
}

TEST(WalReplay, NonObjectLinesCountAndCapacityKeepsTheNewest) {
  TempDir tmp;
  // "5" is valid JSON but not an object. It counts toward parsed yet yields no entry and no seq.
  std::vector<std::string> lines = {"5"};
  for (int s = 1; s <= 5; ++s) lines.push_back(format_wal_line(entry_at(s, std::to_string(s)), s));
  write_lines(tmp.path / "audit-1970-01-01.jsonl", lines);

  // With capacity 2 and five entries, the two highest seqs, 4 and 5, are kept, for six parsed
  // lines in all.
  const auto replay = replay_audit_wal(tmp.path, 2);
  EXPECT_EQ(replay.parsed, 6u);
  EXPECT_EQ(replay.next_seq, 6u);
  ASSERT_EQ(replay.ring.size(), 2u);
  EXPECT_EQ(replay.ring[0].action, "4");
  EXPECT_EQ(replay.ring[1].action, "5");
}

// The sequence numbers of the segment's lines that parse, in file order.
std::vector<std::uint64_t> parsed_seqs(const fs::path& file) {
  std::vector<std::uint64_t> seqs;
  std::istringstream text(read_file(file));
  for (std::string line; std::getline(text, line);) {
    const auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_object()) seqs.push_back(v.at("seq").get<std::uint64_t>());
  }
  return seqs;
}

// A crash mid-write leaves the last line torn; the next run writes on, and the run after that
// replays everything the second run wrote, without a gap or a number written twice.
TEST(WalWriter, ATornLastLineNeverSwallowsTheNextRunsEntries) {
  struct Case {
    const char* name;
    std::uintmax_t (*size_after_cut)(std::uintmax_t size);
    std::uint64_t next_seq_after_cut;
  };
  const Case cases[] = {
      {"only the final line feed lost", [](std::uintmax_t size) { return size - 1; }, 4},
      {"last line cut in the middle", [](std::uintmax_t size) { return size - 20; }, 3},
      {"all but the first bytes of the first line lost",
       [](std::uintmax_t) { return std::uintmax_t{7}; }, 1},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.path / "audit-1970-01-01.jsonl";
    write_through_writer(
        tmp.path, {{entry_at(1, "one"), 1}, {entry_at(2, "two"), 2}, {entry_at(3, "three"), 3}});
    fs::resize_file(file, c.size_after_cut(fs::file_size(file)));

    const auto first = replay_audit_wal(tmp.path, 10);
    ASSERT_EQ(first.next_seq, c.next_seq_after_cut) << c.name;
    const std::uint64_t next = first.next_seq;
    // The second run reuses the numbers the first replay gave. The writer must start a fresh line
    // after the torn fragment, or the new line would merge with it and fail to parse.
    write_through_writer(tmp.path,
                         {{entry_at(4, "after-a"), next}, {entry_at(5, "after-b"), next + 1}});

    logger::ScopedLogCapture capture("warn");
    const auto second = replay_audit_wal(tmp.path, 10);
    // The streamed message is evaluated only when the expectation fails, so lines()[0] is read
    // only when at least one warning exists. An empty capture means no gap was seen.
    EXPECT_TRUE(capture.lines().empty()) << c.name << ": " << capture.lines()[0].text;
    EXPECT_EQ(second.next_seq, next + 2) << c.name;
    ASSERT_GE(second.ring.size(), 2u) << c.name;
    EXPECT_EQ(second.ring[second.ring.size() - 2].action, "after-a") << c.name;
    EXPECT_EQ(second.ring.back().action, "after-b") << c.name;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = 1; s < next + 2; ++s) expected.push_back(s);
    // Reading the raw segment shows each seq from 1 to next + 1 exactly once, in order.
    EXPECT_EQ(parsed_seqs(file), expected) << c.name;
  }
}

TEST(WalReplay, MissingFolderReplaysNothing) {
  // A missing directory is not an error. Replay gives an empty ring and numbering starts at 1.
  const auto replay = replay_audit_wal("/nonexistent/quor/wal", 10);
  EXPECT_TRUE(replay.ring.empty());
  EXPECT_EQ(replay.next_seq, 1u);
}

TEST(WalDirLock, SecondHolderIsRefused) {
  TempDir tmp;
  std::string error;
  // On failure acquire returns null and fills error. The lock stays held for as long as the
  // returned pointer lives.
  auto first = WalDirLock::acquire(tmp.path, error);
  ASSERT_NE(first, nullptr) << error;
  auto second = WalDirLock::acquire(tmp.path, error);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("in use by another quor runtime"), std::string::npos);
  first.reset();
  EXPECT_NE(WalDirLock::acquire(tmp.path, error), nullptr);
}

TEST(WalWriterHandle, DroppingTheHandleFlushesQueuedEntries) {
  TempDir tmp;
  {
    // There is no shutdown call here. Leaving this scope destroys the handle, which must still
    // drain the queue.
    auto handle = start_wal_writer(tmp.path, 7);
    WalItem item{entry_at(0), 9};
    ASSERT_EQ(handle->sender()->queue().try_send(item), sync::TrySendResult::sent);
  }
  EXPECT_NE(read_file(tmp.path / "audit-1970-01-01.jsonl").find("\"seq\":9,"), std::string::npos);
}

}  // namespace
}  // namespace quor::runtime
