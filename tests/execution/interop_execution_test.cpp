// The interop execution wrapper: admission by the shared rate window and the circuit breaker,
// the invocation record it keeps, circuit bookkeeping and its one audit entry.

#include "services/execution/interop_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "execution/execution_fixture.h"
#include "services/admission/circuit_breaker.h"
#include "services/execution/command_execution.h"
#include "services/invocation/invocation_state.h"
#include "support/circuit_records.h"

namespace quor::testing {
namespace {

using runtime::execution::InteropExecutionResult;

runtime::RuntimeConfig one_call_per_window() {
  runtime::RuntimeConfig config;
  config.rate_limit_per_window = 1;
  return config;
}

class InteropExecutionTest : public ExecutionTest {
 protected:
  explicit InteropExecutionTest(runtime::RuntimeConfig config = {})
      : ExecutionTest(std::move(config)) {}

  InteropExecutionResult call(const std::string& node, const std::string& ability,
                              const std::string& function, const std::string& input = "") {
    return run(runtime::execution::execute_interop_call(ctx(), node, ability, function, input));
  }

  std::optional<runtime::InvocationRecord> record(const std::string& id) {
    return st().invocation->invocations.get(id);
  }
};

TEST_F(InteropExecutionTest, ACompletedCallIsRecordedCountedAndAudited) {
  put_node(st(), {.id = "n1", .tenant = "acme", .state = runtime::kNodeHealthy});
  bind_command(st(), "cam", "sh -c 'cat; printf \" done\"'");
  const InteropExecutionResult result = call("n1", "cam", "shoot", "input");
  EXPECT_EQ(result.state, 5u);
  EXPECT_EQ(result.output, "input done");
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.invocation_id.starts_with("inv-"));
  EXPECT_EQ(result.invocation_id.size(), 4u + 36u);

  const auto stored = record(result.invocation_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request_id, result.invocation_id);
  EXPECT_EQ(stored->function_name, "shoot");
  EXPECT_EQ(stored->node_id, "n1");
  EXPECT_EQ(stored->tenant_id, "acme");
  EXPECT_EQ(stored->reason, "native_layer=execution,capability=cam");
  EXPECT_EQ(stored->result, "input done");
  EXPECT_EQ(stored->result_content_type, "application/json");
  EXPECT_EQ(stored->state, 5);
  EXPECT_EQ(stored->created_at_unix_ms, kExecNow);
  EXPECT_EQ(stored->completed_at_unix_ms, kExecNow);
  EXPECT_TRUE(stored->idempotency_slot_key.empty());

  const auto audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "interop.invoke");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].request_id, result.invocation_id);
  EXPECT_EQ(audit[0].tenant_id, "acme");
  EXPECT_EQ(audit[0].node_id, "n1");
  EXPECT_EQ(audit[0].detail_json,
            "{\"capability\":\"cam\",\"elapsed_ms\":0,\"function\":\"shoot\"}");
}

TEST_F(InteropExecutionTest, AnUnregisteredNodeStillRunsWithoutTenant) {
  const InteropExecutionResult result = call("ghost", "nothing", "fn");
  EXPECT_EQ(result.state, 5u);
  EXPECT_EQ(result.output,
            runtime::execution::empty_output_result_json("ghost", "nothing", "fn", 0));
  EXPECT_EQ(record(result.invocation_id)->tenant_id, "");
  EXPECT_EQ(audit_entries().at(0).tenant_id, "");
}

TEST_F(InteropExecutionTest, FailuresAreCountedAgainstTheCircuit) {
  bind_command(st(), "cam", "false");
  const InteropExecutionResult result = call("n1", "cam", "shoot");
  EXPECT_EQ(result.state, 6u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), "QUOR_CAPABILITY_EXECUTION_FAILED");
  EXPECT_TRUE(result.error->retryable());
  EXPECT_EQ(record(result.invocation_id)->state, 6);
  EXPECT_EQ(record(result.invocation_id)->error->code(), "QUOR_CAPABILITY_EXECUTION_FAILED");
  EXPECT_EQ(runtime::admission::circuit_snapshot(st(), "n1", "cam", "shoot").failure_count(), 1);
  EXPECT_EQ(audit_entries().at(0).outcome, "failure");
}

TEST_F(InteropExecutionTest, ABindingErrorFailsWithItsCodeNotRetryable) {
  bind_command(st(), "cam", "true");
  st().capability->packages.clear();
  const InteropExecutionResult result = call("n1", "cam", "shoot");
  EXPECT_EQ(result.state, 6u);
  EXPECT_EQ(result.error->code(), "QUOR_CAPABILITY_BINDING_INVALID");
  EXPECT_EQ(result.error->message(), "activated install install-cam has invalid package binding");
  EXPECT_FALSE(result.error->retryable());
  EXPECT_EQ(result.output,
            runtime::execution::failure_result_json(
                "n1", "cam", "shoot", "activated install install-cam has invalid package binding"));
  EXPECT_EQ(record(result.invocation_id)->state, 6);
  EXPECT_EQ(runtime::admission::circuit_snapshot(st(), "n1", "cam", "shoot").failure_count(), 1);
  EXPECT_EQ(audit_entries().at(0).outcome, "failure");
}

TEST_F(InteropExecutionTest, AnOpenCircuitRefusesWithoutTrace) {
  put_circuit(st(), "n1", "cam", {.state_changed_at_unix_ms = kExecNow, .state = 2});
  const InteropExecutionResult result = call("n1", "cam", "shoot");
  EXPECT_EQ(result.state, 6u);
  EXPECT_EQ(result.elapsed_ms, 0);
  EXPECT_TRUE(result.output.empty());
  EXPECT_TRUE(result.invocation_id.starts_with("inv-"));
  EXPECT_EQ(result.error->code(), "QUOR_CIRCUIT_OPEN");
  EXPECT_EQ(result.error->message(), std::string("circuit open for scope n1\x1f"
                                                 "cam"));
  EXPECT_TRUE(result.error->retryable());
  EXPECT_FALSE(record(result.invocation_id));
  EXPECT_TRUE(audit_entries().empty());

  // Without a capability the function names the scope, and without both "default".
  put_circuit(st(), "n1", "fn", {.state_changed_at_unix_ms = kExecNow, .state = 2});
  EXPECT_EQ(call("n1", "", "fn").error->code(), "QUOR_CIRCUIT_OPEN");
  put_circuit(st(), "n1", "default", {.state_changed_at_unix_ms = kExecNow, .state = 2});
  EXPECT_EQ(call("n1", "", "").error->message(), std::string("circuit open for scope n1\x1f"
                                                             "default"));
}

TEST_F(InteropExecutionTest, ARemovedRecordIsNotRecreated) {
  bind_command(st(), "cam", "sh -c 'sleep 0.3; printf ok'");
  auto task = runtime::execution::execute_interop_call(ctx(), "n1", "cam", "shoot", "");
  std::thread remover([this] {
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> ids;
      st().invocation->invocations.for_each_read(
          [&ids](const std::string& id, const runtime::InvocationRecord&) { ids.push_back(id); });
      if (!ids.empty()) {
        st().invocation->invocations.erase(ids.front());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const InteropExecutionResult result = run(std::move(task));
  remover.join();
  EXPECT_EQ(result.state, 5u);
  EXPECT_EQ(result.output, "ok");
  EXPECT_FALSE(record(result.invocation_id));
  EXPECT_EQ(audit_entries().size(), 1u);
}

class InteropRateLimited : public InteropExecutionTest {
 protected:
  InteropRateLimited() : InteropExecutionTest(one_call_per_window()) {}
};

TEST_F(InteropRateLimited, EveryCallSharesTheDefaultWindow) {
  EXPECT_EQ(call("n1", "a", "f").state, 5u);
  const InteropExecutionResult refused = call("n2", "b", "g");
  EXPECT_EQ(refused.state, 6u);
  EXPECT_EQ(refused.error->code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(refused.error->message(), "native execution rate limited, retry_after_ms=60000");
  EXPECT_TRUE(refused.error->retryable());
  EXPECT_EQ(refused.elapsed_ms, 0);
  EXPECT_FALSE(record(refused.invocation_id));
  EXPECT_EQ(audit_entries().size(), 1u);
}

}  // namespace
}  // namespace quor::testing
