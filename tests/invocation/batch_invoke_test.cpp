// InvokeBatch in-process with real children: the stage at which each item stops, in the stages'
// order; the refusals of the whole batch; circuit counts carried from item to item.

#include "services/invocation/batch_invoke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "invocation/invocation_paths_fixture.h"
#include "services/admission/circuit_breaker.h"
#include "services/invocation/admission_support.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"

namespace quor::testing {
namespace {

using runtime::invocation::handle_invoke_batch;

// simulate sets the failure switch on the item, which some tests use to show that an earlier stage
// stops the item first.
v1::BatchInvokeItem item(const std::string& id, const std::string& ability, bool simulate = false) {
  v1::BatchInvokeItem i;
  i.set_item_id(id);
  i.mutable_target()->set_ability_name(ability);
  i.set_function_name("run");
  i.set_arguments("in");
  if (simulate) (*i.mutable_metadata())["quor.simulate_failure"] = "true";
  return i;
}

class BatchInvokeTest : public InvocationPathTest {
 protected:
  explicit BatchInvokeTest(runtime::RuntimeConfig config = {})
      : InvocationPathTest(std::move(config)) {}

  // An empty tenant leaves the envelope out entirely.
  v1::InvokeBatchResponse batch(std::vector<v1::BatchInvokeItem> items,
                                const std::string& tenant = "acme") {
    v1::InvokeBatchRequest request;
    if (!tenant.empty()) *request.mutable_envelope() = envelope(tenant, "p");
    for (auto& i : items) *request.add_items() = std::move(i);
    return call_unary(ctx(), handle_invoke_batch, std::move(request));
  }
};

// Items run in order and circuits carry from one item to the next, so the item order is part of
// what is checked.
TEST_F(BatchInvokeTest, EachItemStopsAtItsFirstFailingStage) {
  put_healthy_node("n1", {"cam", "guarded", "tripped", "broken", "fails", "plain"});
  // Prints the function name from the environment, a colon, then stdin, so "run:in" shows both the
  // function name and the arguments arrived.
  bind_command(st(), "cam", R"(sh -c 'printf "%s:" "$QUOR_FUNCTION_NAME"; cat')");
  // false exits non-zero, which gives QUOR_CAPABILITY_EXECUTION_FAILED.
  bind_command(st(), "fails", "false");
  // Bound with metadata but no command: the run answers with the JSON "binding":"none" result
  // checked below.
  bind_ability(st(), {.ability = "plain", .metadata = {{"note", "no binding"}}});
  // An activated install whose package is gone.
  bind_ability(st(), {.ability = "broken", .metadata = {}});
  st().capability->packages.erase({"pkg-broken", "1.0.0"});
  // guarded is both denied and circuit-open; the reported policy code shows the policy check comes
  // before the circuit.
  deny("invoke", "n1", "guarded");
  open_circuit("n1", "guarded");
  open_circuit("n1", "tripped");

  v1::BatchInvokeItem tool;
  tool.set_item_id("tool");
  // An MCP tool target with no known tool fails with no node selected.
  tool.mutable_target()->mutable_mcp_tool()->set_tool_name("missing");
  // Items carrying the simulated-failure switch show that an earlier stage stops them first.
  const auto reply = batch({tool, item("placement", "ghost", true), item("policy", "guarded", true),
                            item("circuit", "tripped", true), item("simulated", "cam", true),
                            item("binding", "broken"), item("failed", "fails"),
                            item("unbound", "plain"), item("ok", "cam")});

  struct Expected {
    std::string id;
    int state;
    std::string node;
    std::string code;
    std::int64_t elapsed;  // -1: any
  };
  const std::vector<Expected> expected = {
      {"tool", 6, "", "QUOR_MCP_TOOL_NOT_FOUND", 0},
      {"placement", 6, "", "QUOR_NO_NODE_AVAILABLE", 0},
      {"policy", 6, "n1", "QUOR_POLICY_DENIED", 0},
      {"circuit", 6, "n1", "QUOR_CIRCUIT_OPEN", 0},
      {"simulated", 6, "n1", "QUOR_SIMULATED_FAILURE", 4},
      {"binding", 6, "n1", "QUOR_CAPABILITY_BINDING_INVALID", -1},
      {"failed", 6, "n1", "QUOR_CAPABILITY_EXECUTION_FAILED", -1},
      {"unbound", 5, "n1", "", -1},
      {"ok", 5, "n1", "", -1},
  };
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  ASSERT_EQ(reply.results_size(), static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = reply.results(static_cast<int>(i));
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(r.item_id(), expected[i].id);
    EXPECT_EQ(r.state(), expected[i].state);
    EXPECT_EQ(r.selected_node_id(), expected[i].node);
    EXPECT_EQ(r.error().code(), expected[i].code);
    if (expected[i].elapsed >= 0) {
      EXPECT_EQ(r.elapsed_ms(), expected[i].elapsed);
    }
  }
  // The unbound answer is JSON with an empty invocation_id, since synchronous batch items have
  // none.
  EXPECT_EQ(
      reply.results(7).result(),
      R"({"ability":"plain","binding":"none","function":"run","invocation_id":"","node_id":"n1","ok":true})");
  EXPECT_EQ(reply.results(7).result_content_type(), "application/json");
  EXPECT_EQ(reply.results(8).result(), "run:in");
  EXPECT_EQ(reply.results(8).result_content_type(), "application/octet-stream");
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.total_count(), 9);
  // Of nine items only unbound and ok succeed.
  EXPECT_EQ(reply.success_count(), 2);
  EXPECT_EQ(reply.failure_count(), 7);
  EXPECT_TRUE(reply.has_backpressure());
  // A simulated failure counts against the circuit like a failed run; a stopped item does not.
  EXPECT_EQ(circuit("n1", "cam").failure_count(), 0u);  // the later success reset it
  EXPECT_EQ(circuit("n1", "fails").failure_count(), 1u);
  EXPECT_EQ(circuit("n1", "broken").failure_count(), 1u);
  EXPECT_EQ(circuit("n1", "ghost").state(), 1u);
}

TEST_F(BatchInvokeTest, WithoutTenantNothingRuns) {
  put_healthy_node("n1", {"cam"});
  const auto reply = batch({item("a", "cam")}, "");
  EXPECT_EQ(reply.error().message(), "tenant_id is required in envelope");
  EXPECT_EQ(reply.results_size(), 0);
  EXPECT_FALSE(reply.has_rate_limit());
}

class LimitedBatchTest : public BatchInvokeTest {
 protected:
  static runtime::RuntimeConfig config() {
    runtime::RuntimeConfig c;
    // One rate check per window and a circuit that opens after two failures.
    c.rate_limit_per_window = 1;
    c.circuit_failure_threshold = 2;
    return c;
  }
  LimitedBatchTest() : BatchInvokeTest(config()) {}
};

TEST_F(LimitedBatchTest, OneRateCheckPerBatch) {
  put_healthy_node("n1", {"cam"});
  // Even an empty batch spends the window's only check, leaving a quota of 0.
  const auto first = batch({});
  EXPECT_FALSE(first.has_error());
  EXPECT_EQ(first.results_size(), 0);
  EXPECT_EQ(first.rate_limit().quota_remaining(), 0);

  const auto refused = batch({item("a", "cam"), item("b", "cam")});
  EXPECT_EQ(refused.error().code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(refused.error().message(), "quota exhausted, retry after indicated delay");
  EXPECT_TRUE(refused.error().retryable());
  // A refused batch still reports how many items it had, yet runs none.
  EXPECT_EQ(refused.total_count(), 2);
  EXPECT_EQ(refused.results_size(), 0);
  EXPECT_EQ(refused.success_count() + refused.failure_count(), 0);
  EXPECT_EQ(refused.rate_limit().retry_after_ms(), 60000);
}

TEST_F(LimitedBatchTest, LaterItemsSeeTheCircuitEarlierItemsOpened) {
  put_healthy_node("n1", {"cam"});
  bind_command(st(), "cam", "true");
  // s1 and s2 are two simulated failures, reaching the threshold of 2, so the circuit is open when
  // run arrives.
  const auto reply = batch({item("s1", "cam", true), item("s2", "cam", true), item("run", "cam")});
  ASSERT_EQ(reply.results_size(), 3);
  EXPECT_EQ(reply.results(2).error().code(), "QUOR_CIRCUIT_OPEN");
  // Refused before running, so no time is counted.
  EXPECT_EQ(reply.results(2).elapsed_ms(), 0);
  EXPECT_EQ(circuit("n1", "cam").state(), 2u);
}

TEST(EffectiveParallelism, RequestedWithinTheLimitElseTheLimit) {
  struct Case {
    std::int64_t requested;
    std::uint32_t limit;
    std::uint32_t effective;
  };
  for (const Case& c : std::vector<Case>{
           {0, 128, 128}, {500, 128, 128}, {3, 128, 3}, {128, 128, 128}, {-1, 64, 64}, {5, 0, 1}}) {
    EXPECT_EQ(runtime::invocation::effective_parallelism(c.requested, c.limit), c.effective)
        << c.requested << " of " << c.limit;
  }
}

}  // namespace
}  // namespace quor::testing
