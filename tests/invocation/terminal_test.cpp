// Terminal recording: the stored state, the node's counters, the circuit, the event, the audit
// entry and the idempotency publication; a cancelled invocation stays cancelled.

#include "services/invocation/terminal.h"

#include <gtest/gtest.h>

#include "quor/v1/invoke.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/admission/circuit_breaker.h"
#include "services/common/errors.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/running_invocations.h"
#include "support/coro.h"
#include "support/invocation_records.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::StateFixture;

// Fixed current time. The invocation was created 50 ms before it, which yields the 50 ms elapsed
// times below.
constexpr std::int64_t kTerminalNow = 1'700'000'000'000;

class TerminalTest : public ::testing::Test {
 protected:
  // Each test starts with node n1 and a running invocation inv-1 placed on it, created 50 ms
  // before now.
  TerminalTest() : f_({}, kTerminalNow) {
    quor::testing::put_node(f_.state(), {.id = "n1", .tenant = "acme", .state = 3, .trust = 3});
    quor::testing::put_invocation(f_.state(), {.id = "inv-1",
                                               .tenant = "acme",
                                               .node = "n1",
                                               .state = kInvocationRunning,
                                               .created_at_unix_ms = kTerminalNow - 50});
  }
  // Builds a terminal record for inv-1 through new_terminal_record. A non-empty scope makes it a
  // keyed call, whose outcome is published to the idempotency index.
  TerminalRecord record(std::string scope = "") {
    TerminalStart call{.invocation_id = "inv-1",
                       .request_id = "req-1",
                       .idempotency_key = std::move(scope),
                       .tenant_id = "acme",
                       .node_id = "n1",
                       .ability_name = "cam",
                       .function_name = "shoot",
                       .scheduling_reason = "strategy=direct,priority=3",
                       .started_at_unix_ms = kTerminalNow - 50};
    return new_terminal_record(f_.ctx, std::move(call));
  }
  v1::InvokeResponse complete(TerminalRecord r) {
    // Drives complete_invocation to completion and returns its reply.
    return quor::testing::run_coro(complete_invocation(f_.ctx, std::move(r)));
  }
  NodeRecord node() { return *f_.state().control_plane->nodes.get("n1"); }
  AuditEntry last_audit() { return f_.state().audit_ring.snapshot().back(); }

  StateFixture f_;
};

TEST_F(TerminalTest, SuccessAndFailureFeedEveryConsumer) {
  // Subscribes before either completion so both events can be read afterwards, in order.
  auto events = f_.state().invocation->events->subscribe();
  TerminalRecord ok = record();
  ok.result = "42";
  const v1::InvokeResponse reply = complete(std::move(ok));
  EXPECT_EQ(reply.state(), kInvocationCompleted);
  EXPECT_EQ(reply.result(), "42");
  EXPECT_EQ(reply.elapsed_ms(), 50);
  EXPECT_TRUE(reply.has_backpressure());
  EXPECT_EQ(read_invocation(*f_.state().invocation, "inv-1")->state, kInvocationCompleted);
  EXPECT_EQ(node().invocation_successes, 1u);
  EXPECT_EQ(last_audit().action, "invoke.completed");
  EXPECT_EQ(last_audit().outcome, "success");
  EXPECT_EQ(last_audit().detail_json, "{}");

  TerminalRecord bad = record();
  bad.result = "partial";
  mark_terminal_failed(bad, error_new("QUOR_X", "boom", false));
  bad.detail_json = R"({"reason":"simulated_failure"})";
  const v1::InvokeResponse failed = complete(std::move(bad));
  EXPECT_EQ(failed.state(), kInvocationFailed);
  // The failed reply carries no result, even though "partial" was set before the failure was
  // marked.
  EXPECT_EQ(failed.result(), "");
  EXPECT_EQ(failed.error().code(), "QUOR_X");
  EXPECT_EQ(node().invocation_failures, 1u);
  // Only the failure reaches the circuit: its failure count is 1 after one success and one
  // failure.
  EXPECT_EQ(admission::circuit_snapshot(f_.state(), "n1", "cam", "shoot").failure_count(), 1);
  EXPECT_EQ(last_audit().action, "invoke.failed");
  EXPECT_EQ(last_audit().detail_json, R"({"reason":"simulated_failure"})");

  // Events arrive in completion order, each carrying the scheduling reason.
  const char* types[] = {"completed", "failed"};
  for (const char* type : types) {
    auto item = events.try_recv();
    ASSERT_TRUE(item && item->index() == 0) << type;
    EXPECT_EQ(std::get<0>(*item).event_type, type);
    EXPECT_EQ(std::get<0>(*item).reason, "strategy=direct,priority=3");
  }
}

TEST_F(TerminalTest, TheReplyShowsTheCircuitBeforeThisOutcome) {
  // Four earlier failures leave the circuit closed. The fifth, from this completion, opens it, but
  // the reply still reports the closed state from before this outcome.
  for (int i = 0; i < 4; ++i) admission::circuit_record_failure(f_.ctx, "n1", "cam", "shoot");
  TerminalRecord bad = record();
  mark_terminal_failed(bad, error_new("QUOR_X", "boom", false));
  const v1::InvokeResponse reply = complete(std::move(bad));
  EXPECT_EQ(reply.circuit().state(), static_cast<int>(admission::kCircuitClosed));
  EXPECT_EQ(admission::circuit_snapshot(f_.state(), "n1", "cam", "shoot").state(),
            static_cast<int>(admission::kCircuitOpen));
}

TEST_F(TerminalTest, ACancelledInvocationStaysCancelled) {
  // Cancelled before the terminal record arrives, so completion must keep the cancellation and its
  // error, and leave the counters and circuit alone.
  update_invocation(*f_.state().invocation, "inv-1", [](InvocationRecord& r) {
    r.state = kInvocationCancelled;
    r.error = error_new("QUOR_INVOCATION_CANCELLED", "cancelled", false);
  });
  TerminalRecord bad = record();
  mark_terminal_failed(bad, error_new("QUOR_X", "killed", false));
  const v1::InvokeResponse reply = complete(std::move(bad));
  EXPECT_EQ(reply.state(), kInvocationCancelled);
  EXPECT_EQ(reply.error().code(), "QUOR_INVOCATION_CANCELLED");
  EXPECT_EQ(read_invocation(*f_.state().invocation, "inv-1")->state, kInvocationCancelled);
  EXPECT_EQ(node().invocation_failures, 0u);
  EXPECT_EQ(admission::circuit_snapshot(f_.state(), "n1", "cam", "shoot").failure_count(), 0);
}

TEST_F(TerminalTest, OnlyAKeyedCallIsPublishedAndAClockStepBackGivesANegativeElapsedTime) {
  // An unkeyed call puts nothing in the idempotency index.
  complete(record());
  EXPECT_EQ(f_.state().invocation->idempotency_index.size(), 0u);
  TerminalRecord keyed = record("scope-1");
  // The start is 20 ms after now, so elapsed is now minus start, giving -20; it is not clamped.
  keyed.call.started_at_unix_ms = kTerminalNow + 20;
  mark_terminal_failed(keyed, error_new("QUOR_X", "boom", false));
  const v1::InvokeResponse reply = complete(std::move(keyed));
  EXPECT_EQ(reply.elapsed_ms(), -20);
  EXPECT_EQ(f_.state().invocation->idempotency_index.get("scope-1"), "inv-1");
}

TEST_F(TerminalTest, AnAbandonedInvocationEndsCancelledUnlessItHasEnded) {
  struct Case {
    const char* name;
    std::int32_t state;
    std::int64_t completed_at;
    std::int32_t expected;
  };
  // Records that are admitted, running, or cancelled but not yet ended have no completion time and
  // end cancelled. Completed and failed records keep their state, time and result.
  const Case cases[] = {
      {"admitted", kInvocationAdmitted, 0, kInvocationCancelled},
      {"running", kInvocationRunning, 0, kInvocationCancelled},
      {"cancelled by a request, still running", kInvocationCancelled, 0, kInvocationCancelled},
      {"completed", kInvocationCompleted, kTerminalNow - 10, kInvocationCompleted},
      {"failed", kInvocationFailed, kTerminalNow - 10, kInvocationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the slot each round so the publication check sees only this round's write.
    f_.state().invocation->idempotency_index.erase("scope-1");
    update_invocation(*f_.state().invocation, "inv-1", [&](InvocationRecord& r) {
      r.state = c.state;
      r.completed_at_unix_ms = c.completed_at;
      r.idempotency_slot_key = "scope-1";
      r.result = "kept";
      r.error.reset();
    });
    // The audit size before the call, to show that an already-ended record adds no entry.
    const std::size_t audited = f_.state().audit_ring.snapshot().size();
    quor::testing::run_coro(record_abandoned_invocation(f_.ctx, "inv-1"));

    const InvocationRecord r = *read_invocation(*f_.state().invocation, "inv-1");
    EXPECT_EQ(r.state, c.expected);
    if (c.expected != kInvocationCancelled) {
      EXPECT_EQ(r.completed_at_unix_ms, c.completed_at);
      EXPECT_EQ(r.result, "kept");
      EXPECT_EQ(f_.state().audit_ring.snapshot().size(), audited);
      continue;
    }
    // Completed at now, so elapsed is 50 ms from the creation 50 ms earlier.
    EXPECT_EQ(r.completed_at_unix_ms, kTerminalNow);
    EXPECT_EQ(r.elapsed_ms, 50);
    EXPECT_EQ(r.result, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "QUOR_CANCELLED");
    EXPECT_EQ(r.error->message(), "cancelled by caller");
    // The cancellation is published under the record's slot.
    EXPECT_EQ(f_.state().invocation->idempotency_index.get("scope-1"), "inv-1");
    EXPECT_EQ(last_audit().action, "invoke.failed");
  }
  // The caller cut these calls short: the node and its circuit are not to blame.
  EXPECT_EQ(node().invocation_failures, 0u);
  // No case touched the circuit, so its failure count stays at 0.
  EXPECT_EQ(admission::circuit_snapshot(f_.state(), "n1", "cam", "shoot").failure_count(), 0);
}

TEST(RunningInvocations, CancelStopsOnlyTheRegisteredRun) {
  StateFixture f;
  InvocationState& st = *f.state().invocation;
  EXPECT_FALSE(cancel_running(st, "inv-1"));
  // Held in an optional so the registration handle can be destroyed midway through the test.
  std::optional<RunningInvocation> running;
  running.emplace(register_running(st, "inv-1"));
  // Cancel finds the run only while its handle is alive, and it trips that handle's token.
  EXPECT_TRUE(cancel_running(st, "inv-1"));
  EXPECT_TRUE(running->token().is_cancelled());
  // Destroying the handle removes inv-1's registration, so a later cancel finds nothing.
  running.reset();
  EXPECT_FALSE(cancel_running(st, "inv-1"));
}

}  // namespace
}  // namespace quor::runtime::invocation
