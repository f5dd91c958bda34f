// Tool calls and agent tasks in-process with real children: the schema checks around a run, the
// reply fields of each failure, and the items of streamed runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "interop/interop_fixture.h"
#include "services/interop/interop.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/run_outcome.h"

namespace quor::testing {
namespace {

namespace interop = runtime::interop;

// Keeps every streamed item in arrival order. write always returns true, so the handler never sees
// a refused write.
template <typename Item>
class CollectingSink final : public runtime::ServerSink<Item> {
 public:
  asio::awaitable<bool> write(Item item) override {
    items.push_back(std::move(item));
    co_return true;
  }
  std::vector<Item> items;
};

class ToolCallsTest : public InteropTest {
 protected:
  // The tools run real child processes. With SIGPIPE ignored, a write to a child that has already
  // exited returns an error instead of ending the test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Every tool these tests expose sits on this healthy acme node.
  void SetUp() override { put_node({.id = "n1"}); }

  void tool(const std::string& name, const std::string& command,
            std::map<std::string, std::string> extra = {}) {
    // The command the tool runs comes from this metadata key. The ability is "cap-<name>", so tool
    // "echo" reports ability "cap-echo".
    extra["quor.exec.command"] = command;
    expose_tool("cap-" + name, name, "n1", std::move(extra));
  }

  v1::CallMcpToolResponse call(const std::string& name, const std::string& arguments) {
    v1::CallMcpToolRequest r = with_envelope(v1::CallMcpToolRequest{}, "acme");
    r.set_tool_name(name);
    r.set_arguments(arguments);
    return call_unary(ctx(), interop::handle_call_mcp_tool, std::move(r));
  }

  std::vector<v1::McpToolStreamChunk> stream(const std::string& name,
                                             const std::string& arguments) {
    v1::CallMcpToolRequest r = with_envelope(v1::CallMcpToolRequest{}, "acme");
    r.set_tool_name(name);
    r.set_arguments(arguments);
    CollectingSink<v1::McpToolStreamChunk> sink;
    runtime::OperationContext call;
    // The status covers only the handler itself. A tool's failures arrive as items, which is why
    // callers inspect the returned items.
    const runtime::Status status =
        run_coro(interop::handle_call_mcp_tool_stream(ctx(), std::move(r), call, sink));
    EXPECT_TRUE(status.ok());
    return std::move(sink.items);
  }

  std::vector<v1::StreamA2aTaskResponse> task_stream(const std::string& skill,
                                                     const std::string& input,
                                                     const std::string& task_id = "") {
    v1::SendA2aTaskRequest r = with_envelope(v1::SendA2aTaskRequest{}, "acme");
    r.set_target_agent_id("n1");
    r.set_skill_id(skill);
    r.set_input(input);
    r.set_task_id(task_id);
    CollectingSink<v1::StreamA2aTaskResponse> sink;
    runtime::OperationContext call;
    const runtime::Status status =
        run_coro(interop::handle_stream_a2a_task(ctx(), std::move(r), call, sink));
    EXPECT_TRUE(status.ok());
    return std::move(sink.items);
  }
};

TEST_F(ToolCallsTest, UnaryReplies) {
  // cat echoes the arguments back, so a successful result equals the arguments sent.
  tool("echo", "cat", {{"mcp.input_schema", R"({"type":"object","required":["q"]})"}});
  // printf 5 writes a bare number, which the object output schema must reject.
  tool("five", "printf 5", {{"mcp.output_schema", R"({"type":"object"})"}});
  tool("fails", "sh -c 'exit 3'");

  const auto ok = call("echo", R"({"q":1})");
  EXPECT_EQ(ok.state(), 5);
  EXPECT_FALSE(ok.is_error());
  EXPECT_FALSE(ok.has_error());
  EXPECT_EQ(ok.result(), R"({"q":1})");
  EXPECT_EQ(ok.result_content_type(), "application/json");
  EXPECT_EQ(ok.selected_node_id(), "n1");
  EXPECT_EQ(ok.ability_name(), "cap-echo");
  EXPECT_TRUE(ok.policy_decision_id().starts_with("decision-"));
  EXPECT_EQ(ok.header().status(), "completed");

  const auto bad_input = call("echo", R"({"x":1})");
  EXPECT_EQ(bad_input.state(), 6);
  EXPECT_TRUE(bad_input.is_error());
  EXPECT_EQ(bad_input.error().message(), "mcp arguments does not match schema: $.q is required");
  EXPECT_EQ(bad_input.selected_node_id(), "n1");
  EXPECT_EQ(bad_input.ability_name(), "cap-echo");
  EXPECT_TRUE(bad_input.policy_decision_id().starts_with("decision-"));
  // The input check refuses the call before any run, so no time is counted. Node and policy
  // decision are still set.
  EXPECT_EQ(bad_input.elapsed_ms(), 0);
  EXPECT_EQ(bad_input.result_content_type(), "application/json");

  // An empty payload is not JSON at all, which gives a different code from a schema mismatch.
  const auto not_json = call("echo", "");
  EXPECT_EQ(not_json.error().code(), "QUOR_SCHEMA_INVALID_JSON");

  const auto bad_output = call("five", "{}");
  EXPECT_EQ(bad_output.state(), 6);
  // A unary reply drops the output that failed its schema. The streamed terminal item below keeps
  // it.
  EXPECT_EQ(bad_output.result(), "");
  EXPECT_EQ(bad_output.error().message(), "mcp result does not match schema: $ expected object");

  const auto failed = call("fails", "{}");
  EXPECT_EQ(failed.state(), 6);
  EXPECT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error().code(), "QUOR_CAPABILITY_EXECUTION_FAILED");

  // An unknown tool fails before placement and policy, so the node and decision id stay empty.
  const auto unknown = call("nope", "{}");
  EXPECT_EQ(unknown.state(), 6);
  EXPECT_EQ(unknown.error().code(), "QUOR_MCP_TOOL_NOT_FOUND");
  EXPECT_EQ(unknown.error().message(), "mcp tool not found");
  EXPECT_EQ(unknown.selected_node_id(), "");
  EXPECT_EQ(unknown.policy_decision_id(), "");
}

TEST_F(ToolCallsTest, TheFunctionRunIsTheFirstOneOrTheCapabilityWithMcp) {
  // {function} in the command is replaced by the function run. With no function names the test
  // expects "<ability>.mcp"; with names it expects the first one.
  expose({.ability = "fn",
          .metadata = {{"mcp.tool_name", "fn"},
                       {"mcp.output_schema", ""},
                       {"quor.exec.command", "printf '\"%s\"' {function}"}}});
  EXPECT_EQ(call("fn", "{}").result(), R"("fn.mcp")");
  expose({.ability = "fn2",
          .metadata = {{"mcp.tool_name", "fn2"},
                       {"mcp.output_schema", ""},
                       {"quor.exec.command", "printf '\"%s\"' {function}"}},
          .functions = {"first", "second"}});
  EXPECT_EQ(call("fn2", "{}").result(), R"("first")");
}

TEST_F(ToolCallsTest, StreamedChunksThenOneTerminalItem) {
  // Three lines and no trailing newline: each line arrives as one chunk, then one terminal item
  // carries the whole output.
  tool("lines", "printf '{}\\n{}\\n{}'", {{"mcp.output_schema", ""}});
  const auto items = stream("lines", "{}");
  // Items 0 to 2 are the line chunks with sequence equal to their index, and item 3 is the only
  // terminal one.
  ASSERT_EQ(items.size(), 4u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].sequence(), i);
    EXPECT_EQ(items[i].terminal(), i == 3);
    EXPECT_EQ(items[i].content_type(), "application/octet-stream");
    EXPECT_EQ(items[i].selected_node_id(), "n1");
    EXPECT_EQ(items[i].tool_name(), "lines");
  }
  EXPECT_EQ(items[0].payload(), "{}\n");
  EXPECT_EQ(items[0].state(), 4);
  EXPECT_EQ(items[0].header().status(), "running");
  EXPECT_EQ(items[3].state(), 5);
  EXPECT_EQ(items[3].header().status(), "completed");
  EXPECT_EQ(items[3].payload(), "{}\n{}\n{}");

  // The output check sees the whole output on the terminal item, which keeps it.
  tool("five", "printf 5", {{"mcp.output_schema", R"({"type":"object"})"}});
  const auto checked = stream("five", "{}");
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[1].header().status(), "completed");
  EXPECT_EQ(checked[1].state(), 6);
  EXPECT_EQ(checked[1].payload(), "5");
  EXPECT_EQ(checked[1].error().code(), "QUOR_SCHEMA_VALIDATION_FAILED");

  // The failing command prints nothing, so there is no chunk, only a failed terminal item.
  tool("fails", "sh -c 'exit 3'");
  const auto failed = stream("fails", "{}");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].header().status(), "failed");
  EXPECT_EQ(failed[0].state(), 6);
  EXPECT_TRUE(failed[0].terminal());

  // Refusals before the run are a single handler item.
  const auto refused = stream("lines", "not json");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].header().status(), "accepted");
  EXPECT_EQ(refused[0].error().code(), "QUOR_SCHEMA_INVALID_JSON");
  EXPECT_EQ(refused[0].selected_node_id(), "");
  EXPECT_TRUE(refused[0].terminal());
  // Only the first item is read, so this also relies on an unknown tool giving at least one item.
  EXPECT_EQ(stream("nope", "{}")[0].error().code(), "QUOR_MCP_TOOL_NOT_FOUND");
}

TEST_F(ToolCallsTest, Tasks) {
  // A skill run gets function "a2a.<skill id>", so the command prints "a2a.snap".
  expose({.ability = "cam",
          .metadata = {{"a2a.skill_id", "snap"},
                       {"a2a.input_schema", R"({"type":"object"})"},
                       {"quor.exec.command", "printf '{\"f\":\"%s\"}\\n' {function}"}}});

  v1::SendA2aTaskRequest r = with_envelope(v1::SendA2aTaskRequest{}, "acme");
  r.set_target_agent_id("n1");
  r.set_skill_id("snap");
  r.set_input("{}");
  const auto done = call_unary(ctx(), interop::handle_send_a2a_task, r);
  EXPECT_EQ(done.state(), 5);
  EXPECT_EQ(done.result(), "{\"f\":\"a2a.snap\"}\n");
  EXPECT_TRUE(done.task_id().starts_with("task-"));
  EXPECT_EQ(done.selected_node_id(), "n1");

  // The caller's task id is returned verbatim, spaces included; without one the handler makes a
  // "task-" id.
  r.set_task_id(" mine ");
  r.set_input("[]");
  const auto bad = call_unary(ctx(), interop::handle_send_a2a_task, r);
  EXPECT_EQ(bad.task_id(), " mine ");
  EXPECT_EQ(bad.error().message(), "a2a input does not match schema: $ expected object");
  EXPECT_TRUE(bad.policy_decision_id().starts_with("decision-"));
  // The input check happens after the policy decision but before a node is chosen.
  EXPECT_EQ(bad.selected_node_id(), "");

  r.set_skill_id("nope");
  const auto unknown = call_unary(ctx(), interop::handle_send_a2a_task, r);
  EXPECT_EQ(unknown.error().code(), "QUOR_A2A_SKILL_NOT_FOUND");
  EXPECT_EQ(unknown.policy_decision_id(), "");
  // Not-found travels in the body; the header still reports completed.
  EXPECT_EQ(unknown.header().status(), "completed");

  // A streamed task gives two items, a running one and a terminal one, both carrying the caller's
  // id "t1".
  const auto items = task_stream("snap", "{}", "t1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].task_state(), 2);
  EXPECT_EQ(items[0].state(), 4);
  EXPECT_EQ(items[1].task_state(), 3);
  EXPECT_EQ(items[1].state(), 5);
  EXPECT_TRUE(items[1].terminal());
  EXPECT_EQ(items[1].task_id(), "t1");

  // An unknown skill ends the stream with a single item, no task id (none was given) and no
  // content type.
  const auto early = task_stream("nope", "{}");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].task_id(), "");
  EXPECT_EQ(early[0].task_state(), 4);
  EXPECT_EQ(early[0].state(), 6);
  EXPECT_EQ(early[0].content_type(), "");
  EXPECT_EQ(early[0].error().code(), "QUOR_A2A_SKILL_NOT_FOUND");
}

}  // namespace
}  // namespace quor::testing
