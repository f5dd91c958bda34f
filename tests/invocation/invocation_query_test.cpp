/*
 * Drives handle_query_invocations through call_unary over five acme records and one globex record.
 * Filters on function, node, a set of states and created-at bounds combine. The bounds include
 * their ends, and a negative bound or limit is ignored. Records of other tenants never appear.
 * Each summary names its invocation by request id, or by invocation id where the record has none.
 */
#include "services/invocation/invocation_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"
#include "support/invocation_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::call_unary;
using quor::testing::put_invocation;
using quor::testing::StateFixture;

// Five invocations of acme and one of globex that would match every filter.
void put_records(RuntimeState& st) {
  put_invocation(st, {.id = "inv-a",
                      .request_id = "req-a",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "scan",
                      .state = 1,
                      .created_at_unix_ms = 100});
  put_invocation(st, {.id = "inv-b",
                      .request_id = "req-b",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "scan",
                      .state = 5,
                      .created_at_unix_ms = 200});
  put_invocation(st, {.id = "inv-c",
                      .request_id = "req-c",
                      .tenant = "acme",
                      .node = "n2",
                      .function = "scan",
                      .state = 6,
                      .created_at_unix_ms = 300});
  put_invocation(st, {.id = "inv-d",
                      .request_id = "req-d",
                      .tenant = "acme",
                      .node = "n2",
                      .function = "print",
                      .state = 8,
                      .created_at_unix_ms = 400});
  // No request id: named by its invocation id.
  put_invocation(st, {.id = "inv-e",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "print",
                      .state = 4,
                      .created_at_unix_ms = 500});
  put_invocation(st, {.id = "inv-x",
                      .request_id = "req-x",
                      .tenant = "globex",
                      .node = "n1",
                      .function = "scan",
                      .state = 5,
                      .created_at_unix_ms = 200});
}

// Collects the summary names sorted, so the assertions do not depend on reply order.
std::vector<std::string> refs(const v1::QueryInvocationsResponse& reply) {
  std::vector<std::string> out;
  for (const auto& s : reply.invocations()) out.push_back(s.request_id());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case starts from an acme envelope and adds filters; the expected names are listed sorted to
// match refs.
TEST(QueryInvocations, FiltersKeepOnlyTheCallersMatchingRecords) {
  struct Case {
    std::string name;
    v1::QueryInvocationsRequest query;
    std::vector<std::string> expected;
  };
  auto q = [] { return quor::testing::with_envelope(v1::QueryInvocationsRequest{}, "acme"); };
  std::vector<Case> cases;
  // No filter gives all five acme records: inv-e appears under its invocation id, and globex's
  // req-x is absent.
  cases.push_back({"no filter", q(), {"inv-e", "req-a", "req-b", "req-c", "req-d"}});
  {
    auto r = q();
    r.set_function_name("print");
    cases.push_back({"function", r, {"inv-e", "req-d"}});
  }
  {
    auto r = q();
    r.set_node_id("n2");
    cases.push_back({"node", r, {"req-c", "req-d"}});
  }
  {
    auto r = q();
    // A record passes if its state is any of the listed ones.
    r.add_filter_states(5);
    r.add_filter_states(6);
    cases.push_back({"finished states", r, {"req-b", "req-c"}});
  }
  {
    // Created at 300 (inv-c) and 400 (inv-d), both pass bounds of 300 and 400.
    auto r = q();
    r.set_created_after_unix_ms(300);
    r.set_created_before_unix_ms(400);
    cases.push_back({"bounds include their ends", r, {"req-c", "req-d"}});
  }
  {
    // Only inv-a is scan on n1 in state 1. inv-x is also scan on n1, but it is in state 5 and
    // belongs to globex. A bound of -5, if applied, would drop every record.
    auto r = q();
    r.set_function_name("scan");
    r.set_node_id("n1");
    r.add_filter_states(1);
    r.set_created_before_unix_ms(-5);
    cases.push_back({"all together, a negative bound is off", r, {"req-a"}});
  }
  {
    auto r = q();
    r.set_limit(-1);
    cases.push_back(
        {"negative limit is no limit", r, {"inv-e", "req-a", "req-b", "req-c", "req-d"}});
  }

  StateFixture f;
  put_records(f.state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call_unary(f.ctx, handle_query_invocations, c.query);
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(refs(reply), c.expected);
  }
}

TEST(QueryInvocations, LimitStopsAtThatManySummaries) {
  StateFixture f;
  put_records(f.state());
  auto r = quor::testing::with_envelope(v1::QueryInvocationsRequest{}, "acme");
  // The limit fixes the count at two; which two is not checked, only that none is globex's.
  r.set_limit(2);
  const auto reply = call_unary(f.ctx, handle_query_invocations, r);
  ASSERT_EQ(reply.invocations_size(), 2);
  for (const auto& s : reply.invocations()) EXPECT_NE(s.request_id(), "req-x");
}

TEST(QueryInvocations, SummaryCarriesTheRecordFields) {
  StateFixture f;
  put_invocation(f.state(), {.id = "inv-1",
                             .request_id = "req-1",
                             .tenant = "acme",
                             .node = "n1",
                             .function = "scan",
                             .state = 5,
                             .created_at_unix_ms = 700});
  // elapsed_ms is set on the stored record so the summary can be seen copying it.
  f.state().invocation->invocations.with_entry("inv-1",
                                               [](InvocationRecord* r) { r->elapsed_ms = 42; });
  const auto reply =
      call_unary(f.ctx, handle_query_invocations,
                 quor::testing::with_envelope(v1::QueryInvocationsRequest{}, "acme"));
  ASSERT_EQ(reply.invocations_size(), 1);
  const auto& s = reply.invocations(0);
  EXPECT_EQ(s.request_id(), "req-1");
  EXPECT_EQ(s.function_name(), "scan");
  EXPECT_EQ(s.node_id(), "n1");
  EXPECT_EQ(s.state(), 5);
  EXPECT_EQ(s.elapsed_ms(), 42);
  EXPECT_EQ(s.created_at_unix_ms(), 700);
}

// A request without an envelope is refused even though matching records exist.
TEST(QueryInvocations, WithoutTenantAnswersTheTenantErrorAndNoSummaries) {
  StateFixture f;
  put_records(f.state());
  const auto reply = call_unary(f.ctx, handle_query_invocations, v1::QueryInvocationsRequest{});
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.invocations_size(), 0);
}

}  // namespace
}  // namespace quor::runtime::invocation
