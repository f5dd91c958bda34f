/*
 * Tests audit_append and append_audit_records. Each entry goes into the state's in-memory ring, is
 * numbered from audit_seq and is published as an event to watchers; when a log writer is set, it
 * is also handed to the write-ahead log. The tests cover trimming the ring to audit_capacity, the
 * event's fields, how drops without subscribers are counted and logged, appends after the log has
 * shut down, back pressure from a small log queue, and one consistent order across ring and log
 * under concurrent appends. Each test that makes a temporary log directory removes it at the end.
 */
#include "runtime/audit.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "quor/console_logger.h"
#include "quor/v1/observe.pb.h"
#include "runtime/publish.h"
#include "runtime/sync/broadcast.h"
#include "runtime/wal.h"
#include "state/runtime_state.h"
#include "support/coro.h"
#include "support/e2e_harness.h"
#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

using quor::testing::run_coro;
using quor::testing::StateFixture;

// Appends n entries with request ids req-0 through req-(n-1) under one action, one after another,
// so a task's entries keep their request order.
asio::awaitable<void> append_n(const RuntimeContext& ctx, int n, std::string action) {
  for (int i = 0; i < n; ++i) {
    co_await audit_append(ctx, "req-" + std::to_string(i), "acme", "node-1", action, "success",
                          "{}");
  }
}

TEST(AuditAppend, RingKeepsTheNewestAndSequenceStartsAtZeroWithoutLog) {
  RuntimeConfig cfg;
  // With capacity 1 only the later append, req-1, stays in the ring, while the sequence still
  // counts both appends.
  cfg.audit_capacity = 1;
  StateFixture f(cfg);
  run_coro(append_n(f.ctx, 2, "node.registered"));
  const auto ring = f.state().audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].request_id, "req-1");
  // The timestamp comes from the fixture's clock, so it equals now_unix_ms exactly.
  EXPECT_EQ(ring[0].timestamp_unix_ms, f.clock->now_unix_ms());
  // rfind with position 0 returns 0 only when entry_id starts with "audit-".
  EXPECT_EQ(ring[0].entry_id.rfind("audit-", 0), 0u);
  EXPECT_EQ(f.state().audit_seq.load(), 2u);
}

TEST(AuditAppend, PublishesTheAuditEventToWatchers) {
  StateFixture f;
  // Subscribing before the append lets try_recv find the event and leaves the drop counter at
  // zero.
  auto rx = f.state().event_tx->subscribe();
  run_coro(append_n(f.ctx, 1, "node.drained"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto& event = std::get<v1::WatchEventsResponse>(*got);
  EXPECT_EQ(event.event_type(), "audit.node.drained");
  EXPECT_EQ(event.event_id().rfind("evt-", 0), 0u);
  EXPECT_EQ(event.tenant_id(), "acme");
  EXPECT_EQ(event.annotation(), "");
  EXPECT_EQ(event.detail_json(), "{}");
  EXPECT_EQ(f.state().event_tx_dropped.load(), 0u);
}

TEST(AuditAppend, DropsWithoutWatchersAreCountedAndLoggedSparingly) {
  StateFixture f;
  logger::ScopedLogCapture capture("trace");
  // With no subscriber, all 101 events are dropped, yet the capture must hold only two drop lines:
  // one for the first drop naming the action, and one summary giving the total of 101.
  run_coro(append_n(f.ctx, 101, "node.registered"));
  EXPECT_EQ(f.state().event_tx_dropped.load(), 101u);
  std::vector<std::string> drops;
  for (const auto& l : capture.lines()) {
    if (l.text.find("broadcast: event_tx") != std::string::npos) drops.push_back(l.text);
  }
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_NE(drops[0].find("first message dropped (no subscribers) action=node.registered"),
            std::string::npos);
  EXPECT_NE(drops[1].find("send dropped (no receivers)"), std::string::npos);
  EXPECT_NE(drops[1].find("total_dropped=101"), std::string::npos);
}

TEST(AuditAppend, AfterTheLogClosedEntriesStillReachTheRing) {
  StateFixture f;
  const auto dir = quor::testing::make_temp_dir("quor-audit-test");
  f.state().wal_writer = start_wal_writer(dir, 7);
  // Shutting the writer down first leaves the state holding a writer whose queue is closed.
  run_coro(shutdown_wal_writer(*f.state().wal_writer));
  logger::ScopedLogCapture capture("error");
  // The append still reaches the ring and logs an error saying the queue closed before seq 0 was
  // sent.
  run_coro(append_n(f.ctx, 1, "node.registered"));
  EXPECT_EQ(f.state().audit_ring.snapshot().size(), 1u);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_NE(capture.lines()[0].text.find("audit wal: queue closed before sending seq 0"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(AuditAppend, FullQueueAppliesBackPressureUntilTheWriterDrains) {
  StateFixture f;
  const auto dir = quor::testing::make_temp_dir("quor-audit-test");
  // A tiny queue: the third append has to wait for the writer.
  f.state().wal_writer = start_wal_writer(dir, 7, 1);
  logger::ScopedLogCapture capture("warn");
  // All 50 appends must complete, each waiting for room where needed, and after shutdown every
  // entry must appear as one line in the segments.
  run_coro(append_n(f.ctx, 50, "node.registered"));
  run_coro(shutdown_wal_writer(*f.state().wal_writer));
  std::size_t lines = 0;
  for (const auto& name : list_wal_segments(dir)) {
    const auto text = quor::testing::read_file(dir / name);
    // Counts newline characters across all segments, one per logged entry.
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, 50u);
  std::filesystem::remove_all(dir);
}

struct LoggedEntry {
  std::uint64_t seq = 0;
  std::string entry_id;
  std::string request_id;
  std::string action;
};

// The log's lines in the order they were written.
std::vector<LoggedEntry> logged_entries(const std::filesystem::path& dir) {
  std::vector<LoggedEntry> out;
  for (const auto& name : list_wal_segments(dir)) {
    std::istringstream text(quor::testing::read_file(dir / name));
    for (std::string line; std::getline(text, line);) {
      // Each line is parsed as one JSON object; a missing field makes at() throw, which fails the
      // test.
      const auto v = nlohmann::json::parse(line);
      out.push_back({v.at("seq").get<std::uint64_t>(), v.at("entry_id").get<std::string>(),
                     v.at("request_id").get<std::string>(), v.at("action").get<std::string>()});
    }
  }
  return out;
}

// Many tasks append at once on eight threads, into a small ring and a log queue of two places,
// so that trimming runs all the time and most hand-offs to the log wait in line; meanwhile a
// reader walks the ring over and over and always finds each task's entries in its own order.
TEST(AuditAppend, ConcurrentAppendsLoseNothingAndKeepOneOrderInRingAndLog) {
  constexpr int kTasks = 64;
  constexpr int kEach = 100;
  constexpr std::size_t kTotal = kTasks * kEach;
  RuntimeConfig cfg;
  cfg.audit_capacity = 500;
  StateFixture f(cfg);
  const auto dir = quor::testing::make_temp_dir("quor-audit-test");
  f.state().wal_writer = start_wal_writer(dir, 7, 2);

  asio::io_context io;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io, append_n(f.ctx, kEach, "task." + std::to_string(t)), asio::detached);
  }
  std::atomic<bool> appending{true};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    // Walks until the appends stop and at least one walk has finished, so the ring is checked at
    // least once even if the appends end early.
    while (appending.load() || walks.load() == 0) {
      std::map<std::string, int> last_request;
      std::size_t seen = 0;
      f.state().audit_ring.visit([&](const AuditEntry& e) {
        // substr(4) drops the "req-" prefix and leaves the request number.
        const int request = std::stoi(e.request_id.substr(4));
        // The first entry seen for an action sets its starting number; within one walk, each later
        // entry of that action must be exactly one higher.
        const auto [it, first] = last_request.try_emplace(e.action, request);
        if (!first) {
          EXPECT_EQ(request, ++it->second) << e.action;
        }
        // Stops the walk one entry past capacity, so a ring holding too many entries shows up as
        // seen exceeding capacity.
        return ++seen <= cfg.audit_capacity;
      });
      EXPECT_LE(seen, cfg.audit_capacity);
      ++walks;
    }
  });
  std::vector<std::thread> threads;
  // Eight threads run the 64 spawned tasks, so appends from different tasks interleave.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  // Set only after the threads join, so the reader's last walk sees the finished ring.
  appending = false;
  reader.join();
  run_coro(shutdown_wal_writer(*f.state().wal_writer));

  EXPECT_EQ(f.state().audit_seq.load(), kTotal);
  const auto logged = logged_entries(dir);
  ASSERT_EQ(logged.size(), kTotal);
  std::map<std::string, int> next_request;  // each task's own order survives
  for (std::size_t i = 0; i < kTotal; ++i) {
    // A line's seq must equal its index: entries reach the log in sequence order, with no gap and
    // no repeat.
    ASSERT_EQ(logged[i].seq, i) << "the log must receive the entries in sequence order";
    // next_request starts at 0 for each action, so each task's lines must read req-0, req-1 and so
    // on.
    int& expected = next_request[logged[i].action];
    EXPECT_EQ(logged[i].request_id, "req-" + std::to_string(expected)) << logged[i].action;
    ++expected;
  }
  EXPECT_EQ(next_request.size(), static_cast<std::size_t>(kTasks));

  const auto ring = f.state().audit_ring.snapshot();
  ASSERT_EQ(ring.size(), cfg.audit_capacity);
  // With 6400 entries and capacity 500, the ring must hold log entries 5900 through 6399, in the
  // same order.
  const std::size_t first_kept = kTotal - cfg.audit_capacity;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    ASSERT_EQ(ring[i].entry_id, logged[first_kept + i].entry_id) << "ring position " << i;
  }
  std::filesystem::remove_all(dir);
}

TEST(AuditAppend, BatchKeepsListOrder) {
  StateFixture f;
  std::vector<PendingAuditRecord> batch;
  for (const char* a : {"x.one", "x.two", "x.three"}) {
    batch.push_back({"req", "node", "acme", "{}", a, "success"});
  }
  // The ring must hold the three records in the order the list gave them.
  run_coro(append_audit_records(f.ctx, std::move(batch)));
  const auto ring = f.state().audit_ring.snapshot();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].action, "x.one");
  EXPECT_EQ(ring[2].action, "x.three");
}

}  // namespace
}  // namespace quor::runtime
