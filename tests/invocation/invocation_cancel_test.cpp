/*
 * Drives handle_cancel_invocation through call_unary, then reads the stored record back. States 1,
 * 3, 4 and 8 end as 8, which is kInvocationCancelled, and their error is replaced by a
 * non-retryable QUOR_CANCELLED while the result stays. States 5 and 6 stay as they are, error
 * included. Refusals answer state 0 and leave the record untouched. Each reply here, refused or
 * not, carries header status "completed".
 */
#include "services/invocation/invocation_cancel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/common/errors.h"
#include "services/invocation/invocation_record.h"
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

// An empty tenant leaves the envelope unset. The reason "ignored" never reaches the stored error,
// whose message is "cancelled by caller".
v1::CancelInvocationRequest cancel_request(const std::string& tenant, const std::string& ref) {
  v1::CancelInvocationRequest r;
  if (!tenant.empty()) *r.mutable_envelope() = quor::testing::envelope(tenant);
  r.set_request_id(ref);
  r.set_reason("ignored");
  return r;
}

// A missing record reads as a default InvocationRecord.
InvocationRecord stored(RuntimeState& st, const std::string& id) {
  return st.invocation->invocations.get(id).value_or(InvocationRecord{});
}

TEST(CancelInvocation, UnfinishedBecomesCancelledFinishedStaysAsItIs) {
  struct Case {
    std::int32_t from, to;
    std::string code;  // the stored error afterwards
  };
  const std::vector<Case> cases = {
      {1, 8, "QUOR_CANCELLED"},
      {3, 8, "QUOR_CANCELLED"},
      {4, 8, "QUOR_CANCELLED"},
      {8, 8, "QUOR_CANCELLED"},
      {5, 5, ""},
      {6, 6, "QUOR_BOOM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    StateFixture f;
    put_invocation(f.state(), {.id = "inv-1", .tenant = "acme", .state = c.from});
    // Seeds a result, and for states 6 and 8 an earlier error, so the test can show which of them
    // survive the cancel.
    f.state().invocation->invocations.with_entry("inv-1", [&](InvocationRecord* r) {
      r->result = "kept";
      if (c.from == 6 || c.from == 8) r->error = error_new("QUOR_BOOM", "boom", true);
    });
    const auto reply = call_unary(f.ctx, handle_cancel_invocation, cancel_request("acme", "inv-1"));
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.state(), c.to);
    const InvocationRecord after = stored(f.state(), "inv-1");
    EXPECT_EQ(after.state, c.to);
    EXPECT_EQ(after.result, "kept");
    EXPECT_EQ(after.error ? after.error->code() : "", c.code);
    // Even a record already at 8 that carries QUOR_BOOM gets the cancel error: message "cancelled
    // by caller", not retryable, no context.
    if (c.to == 8) {
      EXPECT_EQ(after.error->message(), "cancelled by caller");
      EXPECT_FALSE(after.error->retryable());
      EXPECT_TRUE(after.error->context().empty());
    }
  }
}

// A request id resolves through the tenant's index entry to inv-1, which is then cancelled.
TEST(CancelInvocation, RequestIdNamesTheInvocationOfTheIndex) {
  StateFixture f;
  put_invocation(f.state(), {.id = "inv-1", .request_id = "req-1", .tenant = "acme", .state = 1});
  index_request(*f.state().invocation, "acme", "req-1", "inv-1");
  const auto reply = call_unary(f.ctx, handle_cancel_invocation, cancel_request("acme", "req-1"));
  EXPECT_EQ(reply.state(), kInvocationCancelled);
  EXPECT_EQ(stored(f.state(), "inv-1").state, kInvocationCancelled);
}

// Three refusals: an unknown reference, another tenant's invocation, and a request without an
// envelope. The last two share the tenant-scope code.
TEST(CancelInvocation, RefusalsAnswerStateZeroAndChangeNothing) {
  struct Case {
    std::string name, tenant, ref, code;
  };
  const std::vector<Case> cases = {
      {"unknown reference", "acme", "inv-unknown", "QUOR_INVOCATION_NOT_FOUND"},
      {"another tenant", "globex", "inv-1", "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {"no envelope", "", "inv-1", "QUOR_FORBIDDEN_TENANT_SCOPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    put_invocation(f.state(), {.id = "inv-1", .tenant = "acme", .state = 4});
    const auto reply = call_unary(f.ctx, handle_cancel_invocation, cancel_request(c.tenant, c.ref));
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.state(), 0);
    EXPECT_EQ(stored(f.state(), "inv-1").state, 4);
  }
}

}  // namespace
}  // namespace quor::runtime::invocation
