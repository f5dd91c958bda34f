#include "runtime/audit.h"

#include <gtest/gtest.h>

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

std::vector<AuditEntry> ring_of(RuntimeState& st) {
  auto guard = st.audit_ring.try_lock_shared();
  const auto& ring = **guard;
  return {ring.begin(), ring.end()};
}

asio::awaitable<void> append_n(const RuntimeContext& ctx, int n, std::string action) {
  for (int i = 0; i < n; ++i) {
    co_await audit_append(ctx, "req-" + std::to_string(i), "acme", "node-1", action, "success",
                          "{}");
  }
}

TEST(AuditAppend, RingKeepsTheNewestAndSequenceStartsAtZeroWithoutLog) {
  RuntimeConfig cfg;
  cfg.audit_capacity = 1;
  StateFixture f(cfg);
  run_coro(append_n(f.ctx, 2, "node.registered"));
  const auto ring = ring_of(f.state());
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].request_id, "req-1");
  EXPECT_EQ(ring[0].timestamp_unix_ms, f.clock->now_unix_ms());
  EXPECT_EQ(ring[0].entry_id.rfind("audit-", 0), 0u);
  EXPECT_EQ(f.state().audit_seq.load(), 2u);
}

TEST(AuditAppend, PublishesTheAuditEventToWatchers) {
  StateFixture f;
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
  run_coro(shutdown_wal_writer(*f.state().wal_writer));
  logger::ScopedLogCapture capture("error");
  run_coro(append_n(f.ctx, 1, "node.registered"));
  EXPECT_EQ(ring_of(f.state()).size(), 1u);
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
  run_coro(append_n(f.ctx, 50, "node.registered"));
  run_coro(shutdown_wal_writer(*f.state().wal_writer));
  std::size_t lines = 0;
  for (const auto& name : list_wal_segments(dir)) {
    const auto text = quor::testing::read_file(dir / name);
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, 50u);
  std::filesystem::remove_all(dir);
}

TEST(AuditAppend, BatchKeepsListOrder) {
  StateFixture f;
  std::vector<PendingAuditRecord> batch;
  for (const char* a : {"x.one", "x.two", "x.three"}) {
    batch.push_back({"req", "node", "acme", "{}", a, "success"});
  }
  run_coro(append_audit_records(f.ctx, std::move(batch)));
  const auto ring = ring_of(f.state());
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].action, "x.one");
  EXPECT_EQ(ring[2].action, "x.three");
}

}  // namespace
}  // namespace quor::runtime
