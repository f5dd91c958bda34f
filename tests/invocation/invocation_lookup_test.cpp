/*
 * Drives the lookup handlers through call_unary against a fixture state. handle_get_invocation
 * accepts a request id, looked up only in the caller's tenant index, or an invocation id, checked
 * against the record's tenant, and copies the record's fields into the reply. handle_replay_result
 * builds a scope from the caller's tenant, principal and idempotency key, then answers by the
 * state and age of the invocation indexed there. Refusals come back with header status
 * "completed", an error and state 0.
 */
#include "services/invocation/invocation_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/common/errors.h"
#include "services/invocation/idempotency.h"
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
using quor::testing::invocation_record;
using quor::testing::StateFixture;

// A failed invocation of tenant acme, reachable by its request id "req-1".
void put_failed(RuntimeState& st) {
  InvocationRecord r = invocation_record({.id = "inv-1",
                                          .request_id = "req-1",
                                          .tenant = "acme",
                                          .node = "n1",
                                          .function = "scan",
                                          .state = kInvocationFailed,
                                          .created_at_unix_ms = 1000});
  // The reason comes back as scheduling_reason; the retryable error lets the test see that flag
  // copied.
  r.reason = "rate_limited";
  r.result = "partial";
  r.result_content_type = "text/plain";
  r.completed_at_unix_ms = 1500;
  r.elapsed_ms = 500;
  r.error = error_new("QUOR_RATE_LIMITED", "quota exhausted, retry after indicated delay", true);
  st.invocation->invocations.insert_or_assign(r.invocation_id, r);
  // Makes req-1 resolvable for acme only.
  index_request(*st.invocation, "acme", "req-1", "inv-1");
}

v1::GetInvocationRequest get_request(const std::string& tenant, const std::string& ref) {
  v1::GetInvocationRequest r;
  if (!tenant.empty()) *r.mutable_envelope() = quor::testing::envelope(tenant);
  r.set_request_id(ref);
  return r;
}

TEST(GetInvocation, RequestIdAndInvocationIdGiveTheSameRecord) {
  StateFixture f;
  put_failed(f.state());
  // Both references must yield the same fields; no result_ref was set, so the reply has none.
  for (const std::string ref : {"req-1", "inv-1"}) {
    SCOPED_TRACE(ref);
    const auto reply = call_unary(f.ctx, handle_get_invocation, get_request("acme", ref));
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.state(), kInvocationFailed);
    EXPECT_EQ(reply.selected_node_id(), "n1");
    EXPECT_EQ(reply.scheduling_reason(), "rate_limited");
    EXPECT_EQ(reply.result(), "partial");
    EXPECT_EQ(reply.result_content_type(), "text/plain");
    EXPECT_EQ(reply.elapsed_ms(), 500);
    EXPECT_EQ(reply.created_at_unix_ms(), 1000);
    EXPECT_EQ(reply.completed_at_unix_ms(), 1500);
    EXPECT_EQ(reply.error().code(), "QUOR_RATE_LIMITED");
    EXPECT_TRUE(reply.error().retryable());
    EXPECT_FALSE(reply.has_result_ref());
  }
}

TEST(GetInvocation, RefusalsCarryTheErrorAndNoRecordFields) {
  struct Case {
    std::string name, tenant, ref, code;
  };
  // Another tenant's request id is simply not found. Another tenant's invocation id is forbidden,
  // as is a request without an envelope. No refusal is retryable, even though the stored error is.
  const std::vector<Case> cases = {
      {"unknown reference", "acme", "inv-unknown", "QUOR_INVOCATION_NOT_FOUND"},
      // Request ids are looked up among the caller's tenant's only.
      {"another tenant's request id", "globex", "req-1", "QUOR_INVOCATION_NOT_FOUND"},
      {"another tenant", "globex", "inv-1", "QUOR_FORBIDDEN_TENANT_SCOPE"},
      {"no envelope", "", "inv-1", "QUOR_FORBIDDEN_TENANT_SCOPE"},
  };
  StateFixture f;
  put_failed(f.state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call_unary(f.ctx, handle_get_invocation, get_request(c.tenant, c.ref));
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_FALSE(reply.error().retryable());
    EXPECT_EQ(reply.state(), 0);
    EXPECT_EQ(reply.selected_node_id(), "");
    EXPECT_EQ(reply.result(), "");
  }
}

TEST(ReplayResult, AnswersByTheStateOfTheKeysInvocation) {
  struct Case {
    std::string name;
    std::int32_t state;  // 0: no invocation under the key
    std::int64_t created_at_unix_ms;
    bool replayed;
    std::string code, miss_reason;
  };
  StateFixture f;
  // f only supplies the clock's current time; each case gets a fresh fixture g whose clock is set
  // to that value.
  const std::int64_t now = f.clock->now_unix_ms();
  // No invocation: not replayed, no error. Running: an in-progress error at any age. Failed:
  // replayed with its state, result and elapsed time. Completed 86 400 001 ms ago, one ms past a
  // day: an expired error.
  const std::vector<Case> cases = {
      {"no invocation", 0, now, false, "", ""},
      {"running", kInvocationRunning, now - 1000, false, "QUOR_REPLAY_RESULT_IN_PROGRESS",
       "in_progress"},
      {"failed", kInvocationFailed, now - 1000, true, "", ""},
      {"finished before the window", kInvocationCompleted, now - 86'400'001, false,
       "QUOR_REPLAY_RESULT_EXPIRED", "expired_window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture g;
    g.clock->set(now);
    const std::string scope = make_scope_key("acme", "bob", "key-1");
    if (c.state != 0) {
      InvocationRecord r = invocation_record({.id = "inv-1",
                                              .tenant = "acme",
                                              .state = c.state,
                                              .created_at_unix_ms = c.created_at_unix_ms});
      r.result = "stored";
      r.result_content_type = "text/plain";
      r.elapsed_ms = 7;
      r.idempotency_slot_key = scope;
      if (c.state == kInvocationFailed) r.error = error_new("QUOR_BOOM", "boom", false);
      insert_invocation(*g.state().invocation, r);
      // The record carries the scope as its slot key, and the index points the scope at it.
      idempotency_index_insert(g.ctx, scope, "inv-1");
    }
    v1::ReplayResultRequest request;
    *request.mutable_envelope() = quor::testing::envelope("acme", "bob");
    request.set_idempotency_key("key-1");
    const auto reply = call_unary(g.ctx, handle_replay_result, request);
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.replayed(), c.replayed);
    EXPECT_EQ(reply.error().code(), c.code);
    // Miss reasons are checked only for the two error cases.
    if (!c.miss_reason.empty()) {
      EXPECT_EQ(reply.error().context().at("replay_miss_reason"), c.miss_reason);
    }
    if (c.replayed) {
      EXPECT_EQ(reply.state(), c.state);
      EXPECT_EQ(reply.result(), "stored");
      EXPECT_EQ(reply.result_content_type(), "text/plain");
      EXPECT_EQ(reply.elapsed_ms(), 7);
    } else {
      EXPECT_EQ(reply.state(), 0);
    }
  }
}

// bob's key looked up by alice, or bob with an empty key, replays nothing and raises no error.
TEST(ReplayResult, KeyOfAnotherPrincipalOrNoKeyReplaysNothing) {
  StateFixture f;
  const std::string scope = make_scope_key("acme", "bob", "key-1");
  InvocationRecord r = invocation_record({.id = "inv-1",
                                          .tenant = "acme",
                                          .state = kInvocationCompleted,
                                          .created_at_unix_ms = f.clock->now_unix_ms()});
  insert_invocation(*f.state().invocation, r);
  idempotency_index_insert(f.ctx, scope, "inv-1");
  for (const auto& [principal, key] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "key-1"}, {"bob", ""}}) {
    v1::ReplayResultRequest request;
    *request.mutable_envelope() = quor::testing::envelope("acme", principal);
    request.set_idempotency_key(key);
    const auto reply = call_unary(f.ctx, handle_replay_result, request);
    EXPECT_FALSE(reply.replayed());
    EXPECT_FALSE(reply.has_error());
  }
}

// Without an envelope the answer is QUOR_UNAUTHENTICATED, unlike get and cancel, which answer the
// tenant-scope code.
TEST(ReplayResult, WithoutTenantAnswersTheTenantError) {
  StateFixture f;
  v1::ReplayResultRequest request;
  request.set_idempotency_key("key-1");
  const auto reply = call_unary(f.ctx, handle_replay_result, request);
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_FALSE(reply.replayed());
}

}  // namespace
}  // namespace quor::runtime::invocation
