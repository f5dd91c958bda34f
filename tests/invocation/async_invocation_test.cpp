/*
 * Tests the asynchronous invoke and batch handlers on an io_context that a runner thread keeps
 * running between calls, as a server would. The fixture puts a healthy node n1 in tenant acme with
 * abilities echo and quiet, both bound to cat. It points the context's runtime pool at that
 * io_context, then starts the runner. Each call is spawned onto the io_context and the test thread
 * blocks on a future. The test then polls the invocation registry until the record turns terminal.
 * A work guard keeps the runner alive until the destructor releases it and joins.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "execution/execution_fixture.h"
#include "runtime/sync/async_semaphore.h"
#include "services/admission/rate_limiter.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/async_batch.h"
#include "services/invocation/async_invoke.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_state.h"
#include "services/policy/policy_state.h"
#include "state/runtime_state.h"
#include "support/circuit_records.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using namespace std::chrono_literals;
using quor::testing::StateFixture;

// Fixed clock in milliseconds handed to the fixture; override expiries (kNow + 60000) and circuit
// change times below are set relative to it.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The handler and its tasks on a runtime that keeps running between calls, as the server's.
class AsyncInvokeTest : public ::testing::Test {
 public:
  // Ignored for the whole suite, so a write to a pipe whose reader has gone fails with an error
  // instead of ending the test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Node and bindings go into state before the runner starts, so no handler can run against an
  // empty registry.
  explicit AsyncInvokeTest(RuntimeConfig config = {}) : f_(std::move(config), kNow) {
    quor::testing::put_node(st(), {.id = "n1",
                                   .tenant = "acme",
                                   .state = kNodeHealthy,
                                   .trust = 3,
                                   .abilities = {"echo", "quiet"}});
    quor::testing::bind_command(st(), "echo", "cat");
    quor::testing::bind_command(st(), "quiet", "cat");
    // Set before the runner thread exists, so accepted invocations are posted to io_ and run on
    // runner_.
    f_.ctx.runtime_pool = io_.get_executor();
    // run() blocks while work_ holds the context, so it returns only after the destructor resets
    // the guard and the queue drains.
    runner_ = std::thread([this] { io_.run(); });
  }
  ~AsyncInvokeTest() override {
    // Releasing the guard lets run() return once queued handlers finish; join must come before the
    // members, and the state they hold, are destroyed.
    work_.reset();
    // Let every started task end before the state goes.
    runner_.join();
  }

  RuntimeState& st() { return f_.state(); }

  // An empty key sends the request unkeyed; the refusal test relies on this to check that nothing
  // is stored.
  v1::InvokeAsyncRequest request(const std::string& ability = "echo", const std::string& key = "") {
    v1::InvokeAsyncRequest r;
    *r.mutable_envelope() = quor::testing::envelope("acme");
    r.mutable_envelope()->set_idempotency_key(key);
    r.mutable_target()->set_node_id("n1");
    r.mutable_target()->set_ability_name(ability);
    r.set_function_name("run");
    r.set_arguments("hello");
    return r;
  }

  // The reply, or the status that ended the call.
  std::variant<v1::InvokeAsyncResponse, Status> invoke(v1::InvokeAsyncRequest r) {
    // The context is taken by reference; this holds because get() below blocks until the coroutine
    // has finished.
    auto op = [](const RuntimeContext& ctx, v1::InvokeAsyncRequest req)
        -> asio::awaitable<std::variant<v1::InvokeAsyncResponse, Status>> {
      OperationContext call;
      auto outcome = co_await handle_invoke_async(ctx, std::move(req), call);
      if (outcome.has_reply()) co_return std::move(outcome.reply());
      co_return outcome.status();
    };
    // Runs on the runner thread; get() waits for the result and rethrows any exception the
    // coroutine ended with.
    return asio::co_spawn(io_, op(f_.ctx, std::move(r)), asio::use_future).get();
  }

  // On a status the test gets a non-fatal failure and an empty response, so later checks fail on
  // empty fields instead of crashing.
  v1::InvokeAsyncResponse reply(v1::InvokeAsyncRequest r) {
    auto out = invoke(std::move(r));
    if (auto* status = std::get_if<Status>(&out)) {
      ADD_FAILURE() << "status " << status->message;
      return {};
    }
    return std::get<v1::InvokeAsyncResponse>(out);
  }

  // A copy of the stored record at the time of the call, empty while no record exists under the
  // id.
  std::optional<InvocationRecord> record(const std::string& id) {
    return st().invocation->invocations.get(id);
  }

  // Polls until the invocation is terminal.
  InvocationRecord await_terminal(const std::string& id) {
    // 500 polls of 10 ms bound the wait at about five seconds.
    for (int i = 0; i < 500; ++i) {
      auto r = record(id);
      // States 5 and above count as terminal, but a set completion time is also required, so a
      // record whose state changed before its timestamp keeps polling.
      if (r && r->state >= 5 && r->completed_at_unix_ms > 0) return *r;
      std::this_thread::sleep_for(10ms);
    }
    // After the failure a default record is returned, so callers' field checks fail rather than
    // crash.
    ADD_FAILURE() << "invocation " << id << " did not end";
    return {};
  }

  StateFixture f_;
  asio::io_context io_;
  // Declared after io_ because it is built from io_'s executor; it stops run() returning while the
  // context is idle between calls.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
};

// echo is bound to cat, so the completed result equals the request's arguments, "hello".
TEST_F(AsyncInvokeTest, AcceptedInvocationRunsAndCompletes) {
  const auto accepted = reply(request());
  EXPECT_EQ(accepted.header().status(), "accepted");
  EXPECT_FALSE(accepted.has_error());
  EXPECT_EQ(accepted.state(), kInvocationAccepted);
  EXPECT_EQ(accepted.selected_node_id(), "n1");
  EXPECT_EQ(accepted.scheduling_reason(), "strategy=direct,priority=3");
  EXPECT_TRUE(accepted.has_scheduling_score());
  EXPECT_TRUE(accepted.has_rate_limit());
  EXPECT_TRUE(accepted.has_backpressure());
  EXPECT_FALSE(accepted.policy_decision_id().empty());

  // The scheduling fields are in the accepted answer at once; the result appears only in the
  // record, once the background run ends.
  const InvocationRecord done = await_terminal(accepted.invocation_id());
  EXPECT_EQ(done.state, kInvocationCompleted);
  EXPECT_EQ(done.result, "hello");
  EXPECT_EQ(done.reason, "strategy=direct,priority=3");
  EXPECT_EQ(done.tenant_id, "acme");
  EXPECT_EQ(done.request_id, accepted.header().request_id());
}

// Every refusal answers state 6 with the stage's error and reason; from the rate limit on, a
// keyed refusal carries its id, is stored, and a repeat of the request replays it.
TEST_F(AsyncInvokeTest, RefusalsInStageOrder) {
  // One refusal stage: how to provoke it, the expected error-code prefix and scheduling reason,
  // and whether the reply carries rate-limit data.
  struct Case {
    std::string name;
    std::function<void(AsyncInvokeTest&, v1::InvokeAsyncRequest&)> arrange;
    std::string code;
    std::string reason;
    // True from the rate-limit stage on, since the limiter has run by then.
    bool has_rate_limit;
    // The refusal is stored under the key (and so replayed).
    bool stored;
  };
  // Listed in the order the stages are checked: envelope verification, tenant, rate limit,
  // placement, policy, circuit.
  const std::vector<Case> cases = {
      {"signed envelope that does not verify",
       [](auto&, auto& r) { (*r.mutable_metadata())["tolvane.resource_uri"] = "quor://x"; },
       "QUOR_TOLVANE_", "tolvane_verification_failed", false, false},
      {"no tenant", [](auto&, auto& r) { r.mutable_envelope()->clear_tenant_id(); },
       "QUOR_UNAUTHENTICATED", "missing_tenant", false, false},
      {"rate limited",
       [](AsyncInvokeTest& t, auto& r) {
         // Spends the whole window through the same check the handler uses, so the handler's own
         // check is the first one over the limit.
         for (std::uint32_t i = 0; i < t.st().config.rate_limit_per_window; ++i) {
           admission::rate_limit_check(t.f_.ctx, &r.envelope());
         }
       },
       "QUOR_RATE_LIMITED", "rate_limited", true, true},
      {"no node", [](auto&, auto& r) { r.mutable_target()->set_node_id("n-missing"); },
       "QUOR_NO_NODE_AVAILABLE", "", true, true},
      {"policy denied",
       [](AsyncInvokeTest& t, auto&) {
         // A deny override keyed by tenant, action, node and ability, expiring a minute after
         // kNow.
         t.st().policy->overrides.insert_or_assign(
             {"acme", "invoke", "n1", "echo"},
             PolicyOverride{"override-1", "temporary", "deny", "", kNow + 60000});
       },
       "QUOR_POLICY_DENIED", "policy_denied", true, true},
      {"circuit open",
       [](AsyncInvokeTest& t, auto&) {
         // Circuit state 2 for n1/echo, which the handler refuses with QUOR_CIRCUIT_OPEN.
         quor::testing::put_circuit(t.st(), "n1", "echo",
                                    {.state_changed_at_unix_ms = kNow, .state = 2});
       },
       "QUOR_CIRCUIT_OPEN", "circuit_open", true, true},
  };
  // Each case runs unkeyed, then keyed; only keyed cases with stored set leave a record.
  for (const bool keyed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (keyed ? " (keyed)" : ""));
      AsyncInvokeTest* self = this;
      // Each case starts from a fresh registry of invocations, circuits, limits and overrides.
      st().invocation->invocations.clear();
      st().invocation->circuits.clear();
      st().invocation->rate_windows.clear();
      st().policy->overrides.clear();
      // Cleared too, so a denial cached during the policy case cannot reach later cases.
      st().policy->eval_cache.clear();
      // The key includes the case name, so every keyed case claims its own key.
      auto r = request("echo", keyed ? "key-" + c.name : "");
      c.arrange(*self, r);
      const auto refused = reply(r);
      // The header reports accepted even for a refusal; the failure is carried in the state and
      // the error.
      EXPECT_EQ(refused.header().status(), "accepted");
      EXPECT_EQ(refused.state(), kInvocationFailed);
      // rfind(code, 0) == 0 is a prefix test, so "QUOR_TOLVANE_" matches any code beginning with
      // it.
      EXPECT_EQ(refused.error().code().rfind(c.code, 0), 0u) << refused.error().code();
      EXPECT_EQ(refused.scheduling_reason(), c.reason);
      EXPECT_EQ(refused.has_rate_limit(), c.has_rate_limit);
      EXPECT_FALSE(refused.has_scheduling_score());
      // No policy decision id on any refusal, not even the policy-denied one.
      EXPECT_EQ(refused.policy_decision_id(), "");
      EXPECT_TRUE(refused.has_backpressure());
      const bool stored = keyed && c.stored;
      // An id is returned exactly when a record is kept, since an id names a stored record.
      EXPECT_EQ(refused.invocation_id().empty(), !stored);
      EXPECT_EQ(st().invocation->invocations.size(), stored ? 1u : 0u);
      if (!stored) continue;
      const InvocationRecord kept = *record(refused.invocation_id());
      EXPECT_EQ(kept.state, kInvocationFailed);
      EXPECT_EQ(kept.reason, c.reason);
      // A refusal is created and completed in the same instant.
      EXPECT_EQ(kept.created_at_unix_ms, kept.completed_at_unix_ms);
      // The same keyed request again, with the rate window still spent, returns the stored
      // refusal. The reason gains a prefix, so the no-node case, whose reason is empty, replays as
      // "idempotent_replay:".
      const auto again = reply(r);
      EXPECT_EQ(again.invocation_id(), refused.invocation_id());
      EXPECT_EQ(again.state(), kInvocationFailed);
      EXPECT_EQ(again.scheduling_reason(), "idempotent_replay:" + c.reason);
      EXPECT_EQ(again.error().code(), refused.error().code());
    }
  }
}

// Unlike the refusals above, this unkeyed request still gets a stored failed record. It also
// reports n1 and rate-limit data, so decryption happens after admission and placement.
TEST_F(AsyncInvokeTest, UndecryptablePayloadFailsTheAcceptedInvocation) {
  auto r = request();
  r.mutable_envelope()->set_request_id("req-sealed");
  r.mutable_content_envelope()->set_encryption(1);
  r.mutable_content_envelope()->set_key_id("unknown-key");
  const auto refused = reply(r);
  EXPECT_EQ(refused.state(), kInvocationFailed);
  EXPECT_EQ(refused.scheduling_reason(), "invalid_encrypted_payload");
  EXPECT_TRUE(refused.has_error());
  EXPECT_TRUE(refused.has_rate_limit());
  EXPECT_EQ(refused.selected_node_id(), "n1");
  ASSERT_FALSE(refused.invocation_id().empty());
  const InvocationRecord kept = *record(refused.invocation_id());
  EXPECT_EQ(kept.state, kInvocationFailed);
  EXPECT_EQ(kept.error->code(), refused.error().code());
}

// The second request keeps the key but changes its timeout, so its fingerprint no longer matches
// the first invocation.
TEST_F(AsyncInvokeTest, KeyReusedWithAnotherRequestIsRefused) {
  const auto first = reply(request("echo", "key-1"));
  ASSERT_FALSE(first.has_error()) << first.error().message();
  // Waiting for the end means the replay below must report the completed state.
  await_terminal(first.invocation_id());
  auto changed = request("echo", "key-1");
  changed.set_timeout_seconds(30);
  const auto refused = reply(changed);
  EXPECT_EQ(refused.error().code(), "QUOR_IDEMPOTENCY_KEY_REUSED_WITH_DIFFERENT_REQUEST");
  EXPECT_EQ(refused.scheduling_reason(), "idempotency_request_mismatch");
  EXPECT_EQ(refused.invocation_id(), "");
  // One mismatch, one rejection counted.
  EXPECT_EQ(st().invocation->idempotency_fingerprint_rejections.load(), 1u);
  // The unchanged request still replays the first invocation, and is not counted.
  const auto again = reply(request("echo", "key-1"));
  EXPECT_EQ(again.invocation_id(), first.invocation_id());
  EXPECT_EQ(again.state(), kInvocationCompleted);
  EXPECT_EQ(st().invocation->idempotency_fingerprint_rejections.load(), 1u);
}

// Forces the case where the key is already claimed but no record under the claimed id can be
// found.
TEST_F(AsyncInvokeTest, KeyWithAnUnpublishedClaimIsBusy) {
  // A claim whose invocation never appears.
  st().invocation->idempotency_inflight.insert_or_assign(make_scope_key("acme", "", "key-pend"),
                                                         IdempotencyInflight{"inv-ghost"});
  const auto refused = reply(request("echo", "key-pend"));
  // Refused as retryable, naming the claimed id in the error context, with no new invocation id.
  EXPECT_EQ(refused.error().code(), "QUOR_IDEMPOTENCY_INFLIGHT_PENDING_PUBLICATION");
  EXPECT_TRUE(refused.error().retryable());
  EXPECT_EQ(refused.error().context().at("inflight_invocation_id"), "inv-ghost");
  EXPECT_EQ(refused.scheduling_reason(), "idempotent_pending_publication");
  EXPECT_EQ(refused.invocation_id(), "");
}

// The padded, mixed-case value still counts as switched on; the run is skipped and the result
// stays empty.
TEST_F(AsyncInvokeTest, SimulatedFailureRunsNothingAndCountsAgainstTheCircuit) {
  auto r = request();
  (*r.mutable_metadata())["quor.simulate_failure"] = "  Yes ";
  const auto accepted = reply(r);
  const InvocationRecord done = await_terminal(accepted.invocation_id());
  EXPECT_EQ(done.state, kInvocationFailed);
  EXPECT_EQ(done.error->code(), "QUOR_SIMULATED_FAILURE");
  EXPECT_EQ(done.result, "");
  // Circuits are keyed by node id and ability joined with \x1f; the simulated failure adds one to
  // the failure count.
  const auto circuit = st().invocation->circuits.get(std::string("n1\x1f") + "echo");
  ASSERT_TRUE(circuit.has_value());
  EXPECT_EQ(circuit->failure_count, 1u);
}

// try_acquire drains every free permit, so both invocations below are accepted but cannot start.
TEST_F(AsyncInvokeTest, WithoutAPermitTheInvocationWaitsAcceptedAndACancelledOneNeverRuns) {
  auto permits = std::vector<sync::AsyncSemaphore::Permit>{};
  while (auto p = st().invocation->invoke_semaphore->try_acquire())
    permits.push_back(std::move(*p));
  const auto waiting = reply(request());
  const auto cancelled = reply(request());
  // Gives the runner time to show that the accepted invocation does not start without a permit.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(record(waiting.invocation_id())->state, kInvocationAccepted);
  // Cancelled in the registry while it waits for a permit; the run must check the state before
  // running.
  st().invocation->invocations.with_entry(
      cancelled.invocation_id(), [](InvocationRecord* r) { r->state = kInvocationCancelled; });
  // Dropping the held permits lets the waiting invocations go ahead.
  permits.clear();
  EXPECT_EQ(await_terminal(waiting.invocation_id()).state, kInvocationCompleted);
  // Leaves time for the cancelled invocation to reach its permit, so an empty result shows it was
  // skipped and not merely late.
  std::this_thread::sleep_for(100ms);
  const InvocationRecord after = *record(cancelled.invocation_id());
  EXPECT_EQ(after.state, kInvocationCancelled);
  EXPECT_EQ(after.result, "");
}

// The accepted invocation runs on the runtime pool, never on the executor of the call that
// accepted it, which is free again once the answer is out.
TEST_F(AsyncInvokeTest, AnAcceptedInvocationRunsOnTheRuntimePoolNotTheCallsExecutor) {
  // A copy of the context whose pool is a second io_context that nothing runs yet.
  RuntimeContext ctx = f_.ctx;
  asio::io_context pool;
  ctx.runtime_pool = pool.get_executor();
  asio::io_context call_executor;
  std::optional<v1::InvokeAsyncResponse> accepted;
  auto op = [](const RuntimeContext& c, v1::InvokeAsyncRequest req,
               std::optional<v1::InvokeAsyncResponse>* out) -> asio::awaitable<void> {
    OperationContext call;
    auto outcome = co_await handle_invoke_async(c, std::move(req), call);
    if (outcome.has_reply()) *out = std::move(outcome.reply());
  };
  asio::co_spawn(call_executor, op(ctx, request(), &accepted), asio::detached);
  // run() returns once nothing is left queued on the call's executor, so work posted there would
  // already have run.
  call_executor.run();
  // Answered, and the invocation has not begun on the call's executor.
  ASSERT_TRUE(accepted.has_value());
  const std::string id = accepted->invocation_id();
  ASSERT_FALSE(id.empty());
  // Still accepted, because the invocation is queued on the pool, which has not run.
  EXPECT_EQ(record(id)->state, kInvocationAccepted);

  // Running the pool finishes the invocation; run() returns once the pool has nothing more to do.
  std::thread runner([&pool] { pool.run(); });
  EXPECT_EQ(await_terminal(id).state, kInvocationCompleted);
  runner.join();
}

// Each item's arguments name it, so a cat-bound result shows which item produced it.
v1::BatchInvokeItem batch_item(const std::string& id, const std::string& node,
                               const std::string& ability) {
  v1::BatchInvokeItem item;
  item.set_item_id(id);
  item.mutable_target()->set_node_id(node);
  item.mutable_target()->set_ability_name(ability);
  item.set_function_name("run");
  item.set_arguments("item " + id);
  (*item.mutable_metadata())["quor.federation.hop"] = "1";
  return item;
}

// Each item is judged on its own: the three middle items are refused with state 6 and no id, while
// the first and last are accepted.
TEST_F(AsyncInvokeTest, BatchAdmitsEachItemOnItsOwn) {
  st().policy->overrides.insert_or_assign(
      {"acme", "invoke", "n1", "quiet"},
      PolicyOverride{"override-1", "temporary", "deny", "", kNow + 60000});
  quor::testing::put_circuit(st(), "n1", "blocked", {.state_changed_at_unix_ms = kNow, .state = 2});
  v1::InvokeBatchAsyncRequest r;
  *r.mutable_envelope() = quor::testing::envelope("acme");
  r.set_max_parallel(4);
  *r.add_items() = batch_item("a", "n1", "echo");
  *r.add_items() = batch_item("no node", "n-missing", "echo");
  *r.add_items() = batch_item("denied", "n1", "quiet");
  *r.add_items() = batch_item("circuit", "n1", "blocked");
  *r.add_items() = batch_item("b", "n1", "echo");
  const auto reply = quor::testing::call_unary(f_.ctx, handle_invoke_batch_async, r);
  EXPECT_EQ(reply.header().status(), "accepted");
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.max_parallel(), 4);
  EXPECT_TRUE(reply.has_rate_limit());
  EXPECT_TRUE(reply.has_backpressure());
  ASSERT_EQ(reply.items_size(), 5);
  // Per item: accepted (1) or refused (6), in request order.
  const std::vector<std::int32_t> states = {1, 6, 6, 6, 1};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(reply.items(i).item_id());
    EXPECT_EQ(reply.items(i).item_id(), r.items(i).item_id());
    EXPECT_EQ(reply.items(i).state(), states[i]);
    EXPECT_EQ(reply.items(i).invocation_id().empty(), states[i] == 6);
  }
  for (int i : {0, 4}) {
    const InvocationRecord done = await_terminal(reply.items(i).invocation_id());
    EXPECT_EQ(done.state, kInvocationCompleted);
    EXPECT_EQ(done.result, "item " + reply.items(i).item_id());
    EXPECT_EQ(done.reason, "batch_async");
    EXPECT_EQ(done.request_id, reply.header().request_id());
    // Batch invocations carry the batch's request id and the reason batch_async, and hold no
    // idempotency slot.
    EXPECT_EQ(done.idempotency_slot_key, "");
  }
  // Refused items leave no record, and the batch's request id names none of its invocations.
  EXPECT_EQ(st().invocation->invocations.size(), 2u);
  // Only the two accepted items leave records, and the request index gets no entry even though
  // both share the batch's request id.
  EXPECT_TRUE(st().invocation->request_index.empty());
}

// No envelope at all: refused whole before the rate check. The reported parallelism is 128, the
// clamp of an unset request to the cap.
TEST_F(AsyncInvokeTest, BatchRefusedWholeByTenantOrRateLimit) {
  v1::InvokeBatchAsyncRequest r;
  *r.add_items() = batch_item("a", "n1", "echo");
  const auto no_tenant = quor::testing::call_unary(f_.ctx, handle_invoke_batch_async, r);
  EXPECT_EQ(no_tenant.header().status(), "accepted");
  EXPECT_EQ(no_tenant.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_FALSE(no_tenant.has_rate_limit());
  EXPECT_EQ(no_tenant.max_parallel(), 128);
  EXPECT_EQ(no_tenant.items_size(), 0);

  *r.mutable_envelope() = quor::testing::envelope("acme");
  // Spends the window, as in the refusal cases, so the batch's single check is refused.
  for (std::uint32_t i = 0; i < st().config.rate_limit_per_window; ++i) {
    admission::rate_limit_check(f_.ctx, &r.envelope());
  }
  const auto limited = quor::testing::call_unary(f_.ctx, handle_invoke_batch_async, r);
  EXPECT_EQ(limited.error().code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(limited.error().message(), "quota exhausted, retry after indicated delay");
  EXPECT_TRUE(limited.error().retryable());
  EXPECT_TRUE(limited.has_rate_limit());
  EXPECT_GT(limited.rate_limit().retry_after_ms(), 0);
  EXPECT_EQ(limited.items_size(), 0);
  // A whole-batch refusal stores nothing.
  EXPECT_TRUE(st().invocation->invocations.empty());
}

// Values outside 1..cap give the cap; values inside are kept; a cap of 0 still gives 1, as in the
// case {3, 0, 1}.
TEST(EffectiveBatchParallelism, ZeroNegativeOrAboveTheCapGiveTheCap) {
  struct Case {
    std::int32_t requested;
    std::uint32_t cap;
    std::int32_t expected;
  };
  for (const Case& c : std::vector<Case>{{0, 128, 128},
                                         {1000, 128, 128},
                                         {-1, 128, 128},
                                         {4, 128, 4},
                                         {128, 128, 128},
                                         {3, 0, 1}}) {
    EXPECT_EQ(effective_batch_parallelism(c.requested, c.cap), c.expected)
        << c.requested << " cap " << c.cap;
  }
}

}  // namespace
}  // namespace quor::runtime::invocation
