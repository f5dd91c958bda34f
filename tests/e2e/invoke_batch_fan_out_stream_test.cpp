// InvokeBatch, InvokeFanOut and InvokeServerStream on the real quor_runtime binary, with
// abilities bound to real commands on registered nodes: a batch whose items end every way, one
// function fanned out over several nodes, and a stream delivering a child's lines as it writes
// them, with the statuses that refuse a stream before it starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bound_abilities.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

// Tenant for every call in these tests; the fan-out test also registers a node under a second
// tenant, to show that tenant's node is left out.
constexpr const char* kBatchTenant = "acme";

// Prints its node, its function and its input, so every result shows where and what ran.
constexpr const char* kWhoAmI =
    R"(sh -c 'printf "%s:%s:" "$QUOR_NODE_ID" "$QUOR_FUNCTION_NAME"; cat')";

// Each test gets its own runtime process, started in SetUp, so nodes, bindings and counters never
// carry over between tests. The abilities helper and the stub are built after the process is
// serving, because both use its channel.
class InvokeManyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    // A fatal failure in SetUp stops the test before its body runs, so no test body runs against a
    // runtime that is not serving. The runtime's stderr is attached to the failure.
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    abilities_ = std::make_unique<BoundAbilities>(runtime_->channel());
    invocation_ = v1::Invocation::NewStub(runtime_->channel());
  }

  // Sets only the ability name and no node id, so the runtime chooses the node. In the batch test,
  // the bound abilities land on node-a and the unbound ghost lands on no node.
  static v1::InvocationTarget ability_target(const std::string& ability) {
    v1::InvocationTarget target;
    target.set_ability_name(ability);
    return target;
  }

  // StreamReader is given a callable that opens the call on a context it supplies. The request is
  // captured by value, so each reader keeps its own copy. The stream test relies on this when it
  // edits and reuses one request object for a second stream.
  std::unique_ptr<StreamReader<v1::InvokeServerStreamResponse>> stream(
      const v1::InvokeServerStreamRequest& request) {
    return std::make_unique<StreamReader<v1::InvokeServerStreamResponse>>(
        [this, request](grpc::ClientContext* c) {
          return invocation_->InvokeServerStream(c, request);
        });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<BoundAbilities> abilities_;
  std::unique_ptr<v1::Invocation::Stub> invocation_;
};

// Five items end five ways: a child exiting non-zero, a success, an ability on no node, a failure
// forced through metadata, and an unknown tool. The call itself still returns OK with header
// status completed.
TEST_F(InvokeManyE2e, BatchReportsEveryItemWhateverItsEnd) {
  abilities_->register_node(kBatchTenant, "node-a");
  abilities_->bind(kBatchTenant, "echo", kWhoAmI, {"node-a"});
  abilities_->bind(kBatchTenant, "broken", "sh -c 'echo broken >&2; exit 3'", {"node-a"});

  v1::InvokeBatchRequest request;
  *request.mutable_envelope() = envelope(kBatchTenant, "batcher");
  // Abort is not honoured: the failing first item does not stop the others.
  request.set_abort_on_first_failure(true);
  // Every item uses function run and input hello, so items differ only in target and metadata. The
  // item is returned so the caller can add metadata to it.
  auto add = [&](const std::string& id, const v1::InvocationTarget& target) {
    v1::BatchInvokeItem* item = request.add_items();
    item->set_item_id(id);
    *item->mutable_target() = target;
    item->set_function_name("run");
    item->set_arguments("hello");
    return item;
  };
  add("broken", ability_target("broken"));
  add("ok", ability_target("echo"));
  add("nowhere", ability_target("ghost"));
  (*add("simulated", ability_target("echo"))->mutable_metadata())["quor.simulate_failure"] =
      " Yes ";
  // This target names an MCP tool instead of an ability. No such tool exists, so the item fails
  // with no selected node.
  v1::InvocationTarget tool;
  tool.mutable_mcp_tool()->set_tool_name("no-such-tool");
  add("tool", tool);

  v1::InvokeBatchResponse reply;
  auto ctx = context();
  // The reply carries every item's result, so this deadline has to cover all five runs.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(invocation_->InvokeBatch(ctx.get(), request, &reply).ok());
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.total_count(), 5);
  EXPECT_EQ(reply.success_count(), 1);
  // The four failures are broken, nowhere, simulated and tool.
  EXPECT_EQ(reply.failure_count(), 4);
  EXPECT_EQ(reply.max_parallel(), 128);
  EXPECT_EQ(reply.rate_limit().quota_limit(), 10000);

  // One row per item: the expected state, the chosen node (empty where none was placed) and the
  // error code (empty for the success).
  struct Expected {
    std::string id;
    int state;
    std::string node;
    std::string code;
  };
  const std::vector<Expected> expected = {
      {"broken", 6, "node-a", "QUOR_CAPABILITY_EXECUTION_FAILED"},
      {"ok", 5, "node-a", ""},
      {"nowhere", 6, "", "QUOR_NO_NODE_AVAILABLE"},
      {"simulated", 6, "node-a", "QUOR_SIMULATED_FAILURE"},
      {"tool", 6, "", "QUOR_MCP_TOOL_NOT_FOUND"},
  };
  ASSERT_EQ(reply.results_size(), static_cast<int>(expected.size()));
  // Results are matched by index, so the runtime must return them in request order, not completion
  // order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const v1::BatchInvokeResult& result = reply.results(static_cast<int>(i));
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(result.item_id(), expected[i].id);
    EXPECT_EQ(result.state(), expected[i].state);
    EXPECT_EQ(result.selected_node_id(), expected[i].node);
    EXPECT_EQ(result.error().code(), expected[i].code);
  }
  // kWhoAmI prints node, function and input separated by colons. So node-a running run on hello
  // gives node-a:run:hello, which shows the item reached the child with its own function name and
  // arguments.
  EXPECT_EQ(reply.results(1).result(), "node-a:run:hello");
  EXPECT_EQ(reply.results(1).result_content_type(), "application/octet-stream");
  EXPECT_EQ(reply.results(3).elapsed_ms(), 4);
}

// Three acme nodes carry whoami. node-x belongs to globex and is later named as a target, to show
// another tenant's node is not reached.
TEST_F(InvokeManyE2e, FanOutRunsOnEveryEligibleNode) {
  for (const char* node : {"node-a", "node-b", "node-c"}) {
    abilities_->register_node(kBatchTenant, node);
  }
  abilities_->register_node("globex", "node-x");
  abilities_->bind(kBatchTenant, "whoami", kWhoAmI, {"node-a", "node-b", "node-c"});

  // Sends one fan-out for whoami with input x and the given node targets, and requires every
  // returned result to succeed. It returns each node's output keyed by node id, so the later map
  // comparison ignores the order in which results arrive.
  auto fan_out = [&](const std::vector<std::string>& targets) {
    v1::InvokeFanOutRequest request;
    *request.mutable_envelope() = envelope(kBatchTenant);
    request.set_ability_name("whoami");
    request.set_arguments("x");
    for (const std::string& node : targets) request.add_targets()->set_node_id(node);
    v1::InvokeFanOutResponse reply;
    EXPECT_TRUE(invocation_->InvokeFanOut(context().get(), request, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    std::map<std::string, std::string> outputs;
    for (const v1::FanOutResult& result : reply.results()) {
      EXPECT_EQ(result.state(), 5) << result.node_id() << " " << result.error().message();
      outputs[result.node_id()] = result.result();
    }
    // Total and success both equal the number of results, so skipped targets are not counted as
    // failures. In the named case that number is 2, not 4.
    EXPECT_EQ(reply.total_count(), reply.results_size());
    EXPECT_EQ(reply.success_count(), reply.results_size());
    EXPECT_EQ(reply.max_parallel(), 64);
    return outputs;
  };

  // Every node of the tenant carrying the ability, with the default function.
  const std::map<std::string, std::string> all = {
      {"node-a", "node-a:invoke:x"}, {"node-b", "node-b:invoke:x"}, {"node-c", "node-c:invoke:x"}};
  EXPECT_EQ(fan_out({}), all);
  // Named nodes of another tenant, or unknown, are skipped.
  const std::map<std::string, std::string> named = {{"node-a", "node-a:invoke:x"},
                                                    {"node-c", "node-c:invoke:x"}};
  // Four targets go in and only node-a and node-c come back. Map equality means there is no entry
  // at all for node-x or no-such-node.
  EXPECT_EQ(fan_out({"node-x", "node-a", "no-such-node", "node-c"}), named);
}

// The lines child writes a, pauses 0.2 s, then writes b. The test expects each line as its own
// running item, followed by a terminal item that repeats the whole output.
TEST_F(InvokeManyE2e, ServerStreamDeliversLinesThenTheOutcome) {
  abilities_->register_node(kBatchTenant, "node-a");
  abilities_->bind(kBatchTenant, "lines", R"(sh -c 'printf "a\n"; sleep 0.2; printf "b\n"')",
                   {"node-a"});
  abilities_->bind(kBatchTenant, "broken", R"(sh -c 'printf "partial\n"; exit 3')", {"node-a"});

  v1::InvokeServerStreamRequest request;
  *request.mutable_envelope() = envelope(kBatchTenant);
  // A fixed request id, so every item's header can be checked for it below.
  request.mutable_envelope()->set_request_id("req-stream-1");
  *request.mutable_target() = ability_target("lines");
  request.set_function_name("run");
  auto lines = stream(request);
  // has_value is asserted, so the stream must reach its final status within 20 seconds.
  const auto ended = lines->wait_status(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ok()) << ended->error_message();
  const auto items = lines->items();
  ASSERT_EQ(items.size(), 3u);
  // Items 0 and 1 each carry one line with state 4 and status running. Item 2 is terminal, with
  // state 5, status completed and both lines together.
  const std::vector<std::string> payloads = {"a\n", "b\n", "a\nb\n"};
  const std::vector<std::string> statuses = {"running", "running", "completed"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].sequence(), i);
    EXPECT_EQ(items[i].payload(), payloads[i]);
    EXPECT_EQ(items[i].header().status(), statuses[i]);
    EXPECT_EQ(items[i].state(), i < 2 ? 4 : 5);
    EXPECT_EQ(items[i].terminal(), i == 2);
    EXPECT_EQ(items[i].content_type(), "application/octet-stream");
    EXPECT_EQ(items[i].header().request_id(), "req-stream-1");
    EXPECT_EQ(items[i].selected_node_id(), "node-a");
    // All three items belong to one invocation, so each carries the same id as the first.
    EXPECT_EQ(items[i].invocation_id(), items[0].invocation_id());
  }
  // rfind starting at position 0 can only match at the front, so this checks the id begins with
  // inv-.
  EXPECT_EQ(items[0].invocation_id().rfind("inv-", 0), 0u);

  // A failing child: its line, then the failed terminal item, and a normal end.
  *request.mutable_target() = ability_target("broken");
  auto broken = stream(request);
  const auto broken_end = broken->wait_status(std::chrono::seconds(20));
  ASSERT_TRUE(broken_end.has_value());
  // The call status is OK even though the child exited 3; the failure travels in the terminal item
  // instead.
  EXPECT_TRUE(broken_end->ok()) << broken_end->error_message();
  const auto failed = broken->items();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].payload(), "partial\n");
  EXPECT_EQ(failed[1].state(), 6);
  EXPECT_EQ(failed[1].header().status(), "failed");
  EXPECT_TRUE(failed[1].terminal());
  EXPECT_EQ(failed[1].error().code(), "QUOR_CAPABILITY_EXECUTION_FAILED");
}

// Unlike a failing child, these refusals end the call with a gRPC error and deliver no items at
// all.
TEST_F(InvokeManyE2e, ServerStreamRefusalsEndTheCallBeforeAnyItem) {
  abilities_->register_node(kBatchTenant, "node-a");
  struct Case {
    std::string name;
    std::string tenant;
    std::string ability;
    grpc::StatusCode code;
    std::string message;
  };
  // The no-tenant case names lines, which is not bound in this test, and still gets
  // UNAUTHENTICATED: the missing tenant is reported, not the missing ability. ghost is bound
  // nowhere, so with a valid tenant it gets RESOURCE_EXHAUSTED.
  const std::vector<Case> cases = {
      {"no tenant", "", "lines", grpc::StatusCode::UNAUTHENTICATED,
       "tenant_id is required in envelope"},
      {"no node", kBatchTenant, "ghost", grpc::StatusCode::RESOURCE_EXHAUSTED,
       "no node for server stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::InvokeServerStreamRequest request;
    // An empty tenant leaves the envelope unset, rather than sending an envelope with an empty
    // tenant id.
    if (!c.tenant.empty()) *request.mutable_envelope() = envelope(c.tenant);
    *request.mutable_target() = ability_target(c.ability);
    auto refused = stream(request);
    const auto status = refused->wait_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), c.code);
    EXPECT_EQ(status->error_message(), c.message);
    EXPECT_TRUE(refused->items().empty());
  }
}

}  // namespace
}  // namespace quor::testing
