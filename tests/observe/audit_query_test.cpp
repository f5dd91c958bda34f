/*
 * Tests the audit-log query against a fake runtime state: entries are appended under a controlled
 * clock or written straight into the audit ring, then queried through handle_query_audit_log or
 * walked with encode_audit_reply. The handler's reply bytes are parsed back with protobuf, so
 * assertions read ordinary messages. The cases fix the filter rules over the caller's tenant, the
 * oldest-first order and how a missing tenant is answered. They also check that the hand-written
 * encoding matches protobuf's byte for byte, and how a walk stops when its reply outgrows a byte
 * bound or its call has ended.
 */
#include "services/observe/audit_query.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/audit.h"
#include "support/coro.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::runtime::observe {
namespace {

using quor::testing::run_outcome;

using quor::testing::run_coro;
using quor::testing::StateFixture;

struct Row {
  std::int64_t at;
  std::string tenant;
  std::string node;
  std::string action;
  std::string request_id;
};

// Ring, oldest first: acme entries at 100, 200, 300 and 400 mixed with another tenant's.
const std::vector<Row> kRows = {
    {100, "acme", "n1", "node.registered", "r1"}, {150, "other", "n1", "node.registered", "r1"},
    {200, "acme", "n2", "node.registered", "r2"}, {300, "acme", "n1", "node.drained", "r3"},
    {400, "acme", "n1", "node.registered", "r4"},
};

// Setting the clock before each append makes each stored timestamp equal its row's `at`, so every
// query result can be checked by time alone.
asio::awaitable<void> fill(StateFixture& f) {
  for (const Row& r : kRows) {
    f.clock->set(r.at);
    co_await audit_append(f.ctx, r.request_id, r.tenant, r.node, r.action, "success", "{}");
  }
}

// A reply that fails to parse is reported as a test failure but is still returned, empty, so the
// test goes on.
v1::QueryAuditLogResponse decoded(const MappedBytes& bytes) {
  v1::QueryAuditLogResponse reply;
  EXPECT_TRUE(reply.ParseFromString(bytes.to_string()));
  return reply;
}

// Runs the handler to completion with a fresh, live call context and decodes the reply bytes it
// produced.
v1::QueryAuditLogResponse query(StateFixture& f, v1::QueryAuditLogRequest request) {
  OperationContext call;
  auto outcome = run_outcome(handle_query_audit_log(f.ctx, std::move(request), call));
  return decoded(outcome.reply());
}

std::vector<std::int64_t> times(const v1::QueryAuditLogResponse& reply) {
  std::vector<std::int64_t> out;
  for (const auto& e : reply.entries()) out.push_back(e.timestamp_unix_ms());
  return out;
}

// The envelope tenant is padded with spaces, yet every case expects only acme's entries, so the
// tenant is trimmed before matching; the other tenant's entry at 150 never shows.
TEST(QueryAuditLog, FiltersOverTheCallersTenantOldestFirst) {
  StateFixture f;
  run_coro(fill(f));
  struct Case {
    const char* name;
    std::function<void(v1::QueryAuditLogRequest&)> set;
    std::vector<std::int64_t> expected;
  };
  // A limit of zero or below means no limit, and action matching is case-sensitive, as the last
  // case's capitalized action finds nothing.
  const std::vector<Case> cases = {
      {"no filters", [](auto&) {}, {100, 200, 300, 400}},
      {"same bounds",
       [](auto& r) {
         // Equal bounds keep the single entry at 200, so both bounds are inclusive.
         r.set_after_unix_ms(200);
         r.set_before_unix_ms(200);
       },
       {200}},
      {"bounds inclusive",
       [](auto& r) {
         r.set_after_unix_ms(200);
         r.set_before_unix_ms(300);
       },
       {200, 300}},
      {"non-positive bounds",
       [](auto& r) {
         // A non-positive bound acts as no bound: -5 and 0 leave all four entries.
         r.set_after_unix_ms(-5);
         r.set_before_unix_ms(0);
       },
       {100, 200, 300, 400}},
      {"limit keeps oldest", [](auto& r) { r.set_limit(2); }, {100, 200}},
      {"limit zero", [](auto& r) { r.set_limit(0); }, {100, 200, 300, 400}},
      {"limit negative", [](auto& r) { r.set_limit(-1); }, {100, 200, 300, 400}},
      {"action and node",
       [](auto& r) {
         // Both filters must hold: n1's registrations are at 100 and 400, while 200 is on n2 and
         // 300 is a drain.
         r.set_action("node.registered");
         r.set_node_id("n1");
       },
       {100, 400}},
      {"request id", [](auto& r) { r.set_request_id("r3"); }, {300}},
      {"limit after filter",
       [](auto& r) {
         // With node n1 the matches are 100, 300 and 400; the limit of 2 applies after filtering
         // and keeps the two oldest, 100 and 300.
         r.set_node_id("n1");
         r.set_limit(2);
       },
       {100, 300}},
      {"no match", [](auto& r) { r.set_action("node.Registered"); }, {}},
  };
  for (const auto& c : cases) {
    v1::QueryAuditLogRequest request;
    request.mutable_envelope()->set_tenant_id(" acme ");
    // Each case only adds its filters on top of the shared tenant, so one filled ring serves every
    // case.
    c.set(request);
    const auto reply = query(f, request);
    EXPECT_FALSE(reply.has_error()) << c.name;
    EXPECT_EQ(times(reply), c.expected) << c.name;
    for (const auto& e : reply.entries()) EXPECT_EQ(e.tenant_id(), "acme") << c.name;
  }
}

// One append with no clock change, so the entry's timestamp must equal the clock's current time.
TEST(QueryAuditLog, EntryIsCopiedWhole) {
  StateFixture f;
  run_coro(audit_append(f.ctx, "req-9", "acme", "n7", "node.drained", "success",
                        R"({"reason":"maintenance"})"));
  v1::QueryAuditLogRequest request;
  request.mutable_envelope()->set_tenant_id("acme");
  request.mutable_envelope()->set_request_id("mine");
  const auto reply = query(f, request);
  // The header echoes the query's own request id, not the stored entry's req-9.
  EXPECT_EQ(reply.header().request_id(), "mine");
  EXPECT_EQ(reply.header().status(), "completed");
  ASSERT_EQ(reply.entries_size(), 1);
  const auto& e = reply.entries(0);
  // rfind from position 0 checks that the generated id starts with "audit-".
  EXPECT_EQ(e.entry_id().rfind("audit-", 0), 0u);
  EXPECT_EQ(e.request_id(), "req-9");
  EXPECT_EQ(e.node_id(), "n7");
  EXPECT_EQ(e.action(), "node.drained");
  EXPECT_EQ(e.outcome(), "success");
  EXPECT_EQ(e.detail_json(), R"({"reason":"maintenance"})");
  EXPECT_EQ(e.timestamp_unix_ms(), f.clock->now_unix_ms());
}

// With no tenant in the envelope the reply still carries a completed header, but holds only an
// error and no entries, even though the ring is full.
TEST(QueryAuditLog, MissingTenantIsAnErrorWithoutEntries) {
  StateFixture f;
  run_coro(fill(f));
  const auto reply = query(f, v1::QueryAuditLogRequest{});
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.error().message(), "tenant_id is required in envelope");
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.entries_size(), 0);
}

// A ring of `count` entries of "acme", stamped 1, 2, 3, ...
void fill_acme(StateFixture& f, std::size_t count) {
  // Writes the ring directly rather than through audit_append, so no clock is involved and entry i
  // gets timestamp i + 1.
  std::deque<AuditEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].entry_id = "audit-" + std::to_string(i);
    entries[i].tenant_id = "acme";
    entries[i].action = "node.heartbeat";
    entries[i].timestamp_unix_ms = static_cast<std::int64_t>(i + 1);
  }
  f.state().audit_ring.replace(std::move(entries));
}

v1::QueryAuditLogRequest acme_request() {
  v1::QueryAuditLogRequest request;
  request.mutable_envelope()->set_tenant_id("acme");
  return request;
}

// The reply is written field by field from the ring: its bytes must be exactly protobuf's
// encoding of the same message, whatever the entries hold and wherever the blocks split them.
TEST(QueryAuditLog, EncodedReplyIsProtobufsEncodingOfTheSameMessage) {
  // A detail far larger than one block forces a single field to be split across block boundaries.
  const std::string long_detail = "{\"blob\":\"" + std::string(40000, 'x') + "\"}";
  std::deque<AuditEntry> ring;
  // id, request, tenant, node, action, outcome, detail, time
  ring.push_back({"audit-1", "", "acme", "", "a", "", "", 5});
  ring.push_back({"", "", "acme", "", "", "", "", 0});
  ring.push_back({"audit-3", "r", "acme", "n", "x", "failure", long_detail, -7});
  ring.push_back({"audit-4", "", "other", "", "", "", "", 9});
  ring.push_back({"\xc3\xa9t\xc3\xa9", "", "acme", "", "", "", std::string(300, 'y'),
                  std::numeric_limits<std::int64_t>::max()});
  // These 2000 entries make the output span more than one block, which the block-count check below
  // asserts.
  for (int i = 0; i < 2000; ++i) {
    ring.push_back({"audit-" + std::to_string(i), "", "acme", "", "", "", "", i});
  }
  StateFixture f;
  f.state().audit_ring.replace(ring);

  struct Case {
    const char* name;
    bool header;
    bool error;
  };
  // The three cases vary whether header and error are set, checking that the head message's fields
  // land before the entries exactly as protobuf lays them out.
  for (const Case& c : {Case{"header", true, false}, Case{"header and error", true, true},
                        Case{"neither", false, false}}) {
    v1::QueryAuditLogResponse head;
    if (c.header) {
      head.mutable_header()->set_request_id("req-1");
      head.mutable_header()->set_status("completed");
    }
    if (c.error) head.mutable_error()->set_code("QUOR_X");
    v1::QueryAuditLogResponse expected = head;
    // The expected message is built the ordinary way with protobuf setters, skipping the other
    // tenant just as the walk must.
    for (const AuditEntry& e : ring) {
      if (e.tenant_id != "acme") continue;
      auto& to = *expected.add_entries();
      to.set_entry_id(e.entry_id);
      to.set_request_id(e.request_id);
      to.set_tenant_id(e.tenant_id);
      to.set_node_id(e.node_id);
      to.set_action(e.action);
      to.set_outcome(e.outcome);
      to.set_detail_json(e.detail_json);
      to.set_timestamp_unix_ms(e.timestamp_unix_ms);
    }
    MappedBytesOutput out;
    // A default shutdown token is never cancelled and no byte bound is passed, so the walk must
    // finish with neither flag set.
    const AuditWalk walk = encode_audit_reply(f.state().audit_ring, "acme", acme_request(),
                                              sync::ShutdownToken{}, head, out);
    EXPECT_FALSE(walk.cancelled || walk.too_large) << c.name;
    const MappedBytes bytes = out.finish();
    EXPECT_GT(bytes.blocks().size(), 1u) << c.name;
    EXPECT_EQ(bytes.to_string(), expected.SerializeAsString()) << c.name;
  }
}

// A reply that outgrows its bound is not sent: the call ends RESOURCE_EXHAUSTED instead of a
// message no client could take.
TEST(QueryAuditLog, AWalkStopsOnceTheReplyOutgrowsItsBound) {
  StateFixture f;
  fill_acme(f, 3 * kAuditWalkBlock);
  struct Case {
    std::size_t max_bytes;
    bool too_large;
  };
  // With a 1000-byte bound the walk stops after its first block, so the bound is checked once per
  // block and visited counts whole blocks; with a 1 GiB bound all three blocks are visited.
  for (const Case& c : {Case{1 << 30, false}, Case{1000, true}}) {
    MappedBytesOutput out;
    const AuditWalk walk =
        encode_audit_reply(f.state().audit_ring, "acme", acme_request(), sync::ShutdownToken{},
                           v1::QueryAuditLogResponse{}, out, c.max_bytes);
    EXPECT_EQ(walk.too_large, c.too_large) << c.max_bytes;
    EXPECT_EQ(walk.visited, c.too_large ? kAuditWalkBlock : 3 * kAuditWalkBlock) << c.max_bytes;
  }
}

TEST(QueryAuditLog, AWalkWhoseCallEndedStopsAtItsNextBlock) {
  StateFixture f;
  // Seven entries past three full blocks leave a partial last block, which a live walk must still
  // visit.
  const std::size_t ring = 3 * kAuditWalkBlock + 7;
  fill_acme(f, ring);

  struct Case {
    const char* name;
    bool cancelled;
    std::size_t visited;
    int copied;
  };
  for (const Case& c :
       {Case{"live call", false, ring, static_cast<int>(ring)}, Case{"ended call", true, 0, 0}}) {
    sync::ShutdownToken done;
    // Cancelling before the walk starts stops it at its first block check, visiting and copying
    // nothing, while the output still parses as an empty reply.
    if (c.cancelled) done.cancel();
    MappedBytesOutput out;
    const AuditWalk walk = encode_audit_reply(f.state().audit_ring, "acme", acme_request(), done,
                                              v1::QueryAuditLogResponse{}, out);
    EXPECT_EQ(walk.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(walk.visited, c.visited) << c.name;
    EXPECT_EQ(decoded(out.finish()).entries_size(), c.copied) << c.name;
  }
}

TEST(QueryAuditLog, AQueryWhoseCallEndedIsDroppedNotAnswered) {
  StateFixture f;
  fill_acme(f, 2 * kAuditWalkBlock);
  OperationContext call;
  // The call has ended before the handler runs, so the handler gives no reply and reports
  // CANCELLED.
  call.done.cancel();
  auto outcome = run_outcome(handle_query_audit_log(f.ctx, acme_request(), call));
  ASSERT_FALSE(outcome.has_reply()) << outcome.reply().size() << " bytes";
  EXPECT_EQ(outcome.status().code, StatusCode::CANCELLED);
}

}  // namespace
}  // namespace quor::runtime::observe
