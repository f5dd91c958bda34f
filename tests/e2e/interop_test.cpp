// The Interop service on the real quor_runtime binary: a capability published with tool and
// skill metadata and a command binding, installed and activated on a registered node, is listed
// as a tool and an agent skill, and is called whole and streamed with its schemas checked; the
// five bridge calls answer exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/bound_abilities.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/interop.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

constexpr const char* kInteropTenant = "acme";
constexpr const char* kInteropNode = "node-a";

// Each input line is written back as {"got":<line>}, one line at a time.
constexpr const char* kInteropEchoLines =
    "/bin/sh -c 'while IFS= read -r line || [ -n \"$line\" ]; do printf \"{\\\"got\\\":%s}\\n\" "
    "\"$line\"; done'";

class InteropE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
    interop_ = v1::Interop::NewStub(runtime_->channel());
  }

  // Registers node_id under kInteropTenant and asserts both the transport status and the reply's
  // own error field, because the tests in this file show refusals arriving as reply errors on
  // calls whose gRPC status is ok.
  void register_node(const std::string& node_id) {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_node_id(node_id);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // Publishes, installs and activates capability "echo" on kInteropNode: tool "echo_lines" and
  // skill "echo-skill", both taking an object with a required "n" and answering objects.
  void activate_echo() {
    // The node is registered before bind names it as the node to install and activate on.
    register_node(kInteropNode);
    // The mcp.* keys give the tool entry its name, description, input schema and category, and the
    // a2a.* keys give the skill its id, comma-separated tags and input schema; both schemas
    // require "n", which later calls break on purpose.
    BoundAbilities(runtime_->channel())
        .bind(kInteropTenant, "echo", kInteropEchoLines, {kInteropNode},
              {{"mcp.tool_name", "echo_lines"},
               {"mcp.description", "echoes lines"},
               {"mcp.input_schema", R"({"type":"object","required":["n"]})"},
               {"mcp.category", "integration"},
               {"a2a.skill_id", "echo-skill"},
               {"a2a.tags", "text, demo"},
               {"a2a.input_schema", R"({"type":"object","required":["n"]})"}},
              {"demo"});
  }

  // Calls tool echo_lines with raw argument text. EXPECT is used rather than ASSERT because the
  // helper returns a value, so a failed transport still hands back a reply for the caller's checks
  // to report on.
  v1::CallMcpToolResponse call_tool(const std::string& arguments) {
    v1::CallMcpToolRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_tool_name("echo_lines");
    r.set_arguments(arguments);
    v1::CallMcpToolResponse reply;
    EXPECT_TRUE(interop_->CallMCPTool(context().get(), r, &reply).ok());
    return reply;
  }

  // Drains a server stream, then checks its final status. `open` receives the raw ClientContext
  // because the stub's streaming method takes one; `ctx` is a local so the context outlives the
  // reader until Finish. Items come back in arrival order.
  template <typename Item, typename Open>
  std::vector<Item> read_all(Open open) {
    auto ctx = context();
    auto reader = open(ctx.get());
    std::vector<Item> items;
    // One Item is reused for every Read; push_back copies it before the next Read overwrites it.
    Item item;
    while (reader->Read(&item)) items.push_back(item);
    // Finish is called only after Read has returned false, as the synchronous gRPC reader
    // requires.
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return items;
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
  std::unique_ptr<v1::Interop::Stub> interop_;
};

TEST_F(InteropE2e, AnActivatedCapabilityIsAToolAndAnAgentSkill) {
  activate_echo();

  v1::ListMcpToolsRequest list;
  *list.mutable_envelope() = envelope(kInteropTenant);
  v1::ListMcpToolsResponse tools;
  ASSERT_TRUE(interop_->ListMCPTools(context().get(), list, &tools).ok());
  // The reply's error message is printed when the count is wrong, since an empty list may carry an
  // error.
  ASSERT_EQ(tools.tools_size(), 1) << tools.error().message();
  const v1::McpToolEntry& tool = tools.tools(0);
  EXPECT_EQ(tool.summary().tool_name(), "echo_lines");
  EXPECT_EQ(tool.summary().description(), "echoes lines");
  // The mcp.category string given at bind comes back as a numeric kind, here 10.
  EXPECT_EQ(tool.summary().category_kind(), 10);
  EXPECT_EQ(tool.ability_name(), "echo");
  // No version is passed to bind in activate_echo, yet 1.0.0 is expected.
  EXPECT_EQ(tool.ability_version(), "1.0.0");
  EXPECT_EQ(tool.available_nodes(), 1);
  EXPECT_EQ(tool.node_ids(0), kInteropNode);

  v1::GetMcpToolDetailRequest detail;
  *detail.mutable_envelope() = envelope(kInteropTenant);
  detail.set_tool_name("echo_lines");
  v1::GetMcpToolDetailResponse described;
  ASSERT_TRUE(interop_->GetMCPToolDetail(context().get(), detail, &described).ok());
  // The schema comes back byte for byte as it was given in mcp.input_schema.
  EXPECT_EQ(described.tool().input_schema(), R"({"type":"object","required":["n"]})");
  EXPECT_EQ(described.node_id(), kInteropNode);

  v1::ListA2aAgentsRequest agents;
  *agents.mutable_envelope() = envelope(kInteropTenant);
  // "text" is the first entry of the comma-separated "text, demo" given at bind, so this filter
  // matches the one skill.
  agents.add_tags("text");
  v1::ListA2aAgentsResponse listed;
  ASSERT_TRUE(interop_->ListA2AAgents(context().get(), agents, &listed).ok());
  ASSERT_EQ(listed.agents_size(), 1) << listed.error().message();
  EXPECT_EQ(listed.agents(0).node_id(), kInteropNode);
  ASSERT_EQ(listed.agents(0).card().skills_size(), 1);
  EXPECT_EQ(listed.agents(0).card().skills(0).skill_id(), "echo-skill");

  v1::GetA2aAgentCardRequest card;
  *card.mutable_envelope() = envelope("globex");
  card.set_node_id(kInteropNode);
  v1::GetA2aAgentCardResponse other;
  ASSERT_TRUE(interop_->GetA2AAgentCard(context().get(), card, &other).ok());
  EXPECT_EQ(other.error().code(), "QUOR_A2A_AGENT_NOT_FOUND");
  EXPECT_EQ(other.node_state(), 7);
}

TEST_F(InteropE2e, ToolCallsCheckTheirInputAndOutput) {
  activate_echo();

  // The echo child wraps the single input line, giving {"got":{"n":1}} and a newline. That is
  // itself a JSON object, so the output check passes and the result keeps its trailing newline.
  const auto done = call_tool(R"({"n":1})");
  EXPECT_EQ(done.state(), 5) << done.error().message();
  EXPECT_EQ(done.result(), "{\"got\":{\"n\":1}}\n");
  EXPECT_EQ(done.result_content_type(), "application/json");
  EXPECT_EQ(done.selected_node_id(), kInteropNode);
  EXPECT_EQ(done.ability_name(), "echo");
  EXPECT_EQ(done.header().status(), "completed");

  // {"m":1} lacks the required "n". The input check refuses it with a message naming the path $.n,
  // and elapsed_ms is expected to be 0 for this refusal.
  const auto missing = call_tool(R"({"m":1})");
  EXPECT_EQ(missing.state(), 6);
  EXPECT_EQ(missing.error().code(), "QUOR_SCHEMA_VALIDATION_FAILED");
  EXPECT_EQ(missing.error().message(), "mcp arguments does not match schema: $.n is required");
  EXPECT_EQ(missing.elapsed_ms(), 0);

  // A blank line before the document comes back as a line that is no JSON, which the output
  // check refuses.
  const auto two = call_tool("\n{\"n\":1}");
  // Tracing the input "\n{"n":1}": the empty first line prints {"got":} and the second prints
  // {"got":{"n":1}}. The joined output is not one JSON document, and on failure the result is left
  // empty.
  EXPECT_EQ(two.state(), 6);
  EXPECT_EQ(two.error().code(), "QUOR_SCHEMA_INVALID_JSON");
  EXPECT_TRUE(two.error().message().starts_with("mcp result ")) << two.error().message();
  EXPECT_EQ(two.result(), "");

  // The same capability is reached as an A2A skill: target_agent_id names the node and skill_id is
  // the a2a.skill_id from activate_echo.
  v1::SendA2aTaskRequest task;
  *task.mutable_envelope() = envelope(kInteropTenant);
  task.set_target_agent_id(kInteropNode);
  task.set_skill_id("echo-skill");
  task.set_input(R"({"n":3})");
  v1::SendA2aTaskResponse sent;
  ASSERT_TRUE(interop_->SendA2ATask(context().get(), task, &sent).ok());
  EXPECT_EQ(sent.state(), 5) << sent.error().message();
  EXPECT_EQ(sent.result(), "{\"got\":{\"n\":3}}\n");
  // No task_id is set, so the reply carries one made with a "task-" prefix.
  EXPECT_TRUE(sent.task_id().starts_with("task-"));
}

TEST_F(InteropE2e, StreamedCallsDeliverChunksAndOneTerminalItem) {
  activate_echo();

  v1::CallMcpToolRequest r;
  *r.mutable_envelope() = envelope(kInteropTenant);
  r.set_tool_name("echo_lines");
  // "\n{"n":1}\n" is read as two lines, "" and {"n":1}. The trailing newline adds no third line,
  // because read then fails with an empty $line and the loop stops. That gives two payload chunks
  // and one terminal item.
  r.set_arguments("\n{\"n\":1}\n");
  const auto chunks = read_all<v1::McpToolStreamChunk>(
      [&](grpc::ClientContext* c) { return interop_->CallMCPToolStream(c, r); });
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].payload(), "{\"got\":}\n");
  EXPECT_EQ(chunks[1].payload(), "{\"got\":{\"n\":1}}\n");
  // Sequence numbers count from 0 across every item, payload and terminal alike, and only the last
  // item is terminal.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].sequence(), i);
    EXPECT_EQ(chunks[i].terminal(), i == 2);
  }
  // Payload chunks report state 4 with header "running", while the terminal item says "completed"
  // even though its state is 6.
  EXPECT_EQ(chunks[0].state(), 4);
  EXPECT_EQ(chunks[0].header().status(), "running");
  // The whole output is no JSON document, which the output check refuses on the terminal item.
  EXPECT_EQ(chunks[2].header().status(), "completed");
  EXPECT_EQ(chunks[2].state(), 6);
  EXPECT_EQ(chunks[2].error().code(), "QUOR_SCHEMA_INVALID_JSON");

  // One valid line gives one payload chunk and one terminal item, 2 in all, and the terminal item
  // has no error.
  r.set_arguments("{\"n\":1}");
  const auto single = read_all<v1::McpToolStreamChunk>(
      [&](grpc::ClientContext* c) { return interop_->CallMCPToolStream(c, r); });
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[1].state(), 5);
  EXPECT_TRUE(single[1].terminal());
  EXPECT_FALSE(single[1].has_error());

  // "[]" fails the object schema at the root "$". The stream then holds a single item with header
  // "accepted" and no running chunk before it.
  r.set_arguments("[]");
  const auto refused = read_all<v1::McpToolStreamChunk>(
      [&](grpc::ClientContext* c) { return interop_->CallMCPToolStream(c, r); });
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].header().status(), "accepted");
  EXPECT_EQ(refused[0].error().message(), "mcp arguments does not match schema: $ expected object");

  v1::SendA2aTaskRequest task;
  *task.mutable_envelope() = envelope(kInteropTenant);
  task.set_target_agent_id(kInteropNode);
  task.set_skill_id("echo-skill");
  // A task id chosen by the caller is echoed on the terminal item instead of a generated one.
  task.set_task_id("t-1");
  task.set_input(R"({"n":5})");
  const auto items = read_all<v1::StreamA2aTaskResponse>(
      [&](grpc::ClientContext* c) { return interop_->StreamA2ATask(c, task); });
  ASSERT_EQ(items.size(), 2u);
  // The payload item has task_state 2 and the terminal item task_state 3. The terminal item is
  // checked for state, terminal flag and task id only.
  EXPECT_EQ(items[0].task_state(), 2);
  EXPECT_EQ(items[0].payload(), "{\"got\":{\"n\":5}}\n");
  EXPECT_EQ(items[1].task_state(), 3);
  EXPECT_EQ(items[1].state(), 5);
  EXPECT_TRUE(items[1].terminal());
  EXPECT_EQ(items[1].task_id(), "t-1");
}

TEST_F(InteropE2e, BridgeCallsAnswerExactly) {
  register_node(kInteropNode);
  {
    v1::BridgeMcpRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    // The quotes inside the tool name come back escaped in the result, so the name is written as a
    // JSON string, not pasted in.
    r.set_tool_name("scan \"x\"");
    (*r.mutable_mcp_meta())["target_node_id"] = std::string(" ") + kInteropNode + " ";
    v1::BridgeMcpResponse reply;
    ASSERT_TRUE(interop_->BridgeMCP(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.state(), 5) << reply.error().message();
    EXPECT_EQ(reply.result(), R"({"ok":true,"tool":"scan \"x\""})");
    EXPECT_EQ(reply.result_content_type(), "application/json");
    EXPECT_TRUE(reply.selected_node_id().starts_with("decision-"));
    EXPECT_EQ(reply.header().status(), "completed");

    (*r.mutable_mcp_meta())["node_id"] = kInteropNode;
    ASSERT_TRUE(interop_->BridgeMCP(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.state(), 6);
    EXPECT_EQ(reply.error().code(), "QUOR_INTEROP_META_INVALID");
    EXPECT_EQ(reply.error().message(),
              "metadata.node_id is not supported; use metadata.target_node_id");
    EXPECT_EQ(reply.selected_node_id(), "");
  }
  {
    // An unknown target agent is not found, and an empty target passes and is echoed as "". Moving
    // the same request to a second tenant is refused for scope, even though the source node
    // exists.
    v1::BridgeA2aRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_source_agent_id(kInteropNode);
    r.set_target_agent_id("ghost");
    v1::BridgeA2aResponse reply;
    ASSERT_TRUE(interop_->BridgeA2A(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.error().code(), "QUOR_A2A_AGENT_NOT_FOUND");
    EXPECT_EQ(reply.error().message(), "a2a agent not found");
    r.set_target_agent_id("");
    ASSERT_TRUE(interop_->BridgeA2A(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.result(), R"({"ok":true,"source":"node-a","target":""})");
    *r.mutable_envelope() = envelope("globex");
    ASSERT_TRUE(interop_->BridgeA2A(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
    EXPECT_EQ(reply.error().message(), "resource tenant scope mismatch");
  }
  {
    // An unknown target_node_id is refused as not found. Clearing bridge_meta lets the call run
    // with no target, answering with a JSON result and a "decision-" policy id.
    v1::BridgeSabrellinRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_function_name("sum");
    (*r.mutable_bridge_meta())["target_node_id"] = "ghost";
    v1::BridgeSabrellinResponse reply;
    ASSERT_TRUE(interop_->BridgeSabrellin(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.error().code(), "QUOR_NODE_NOT_FOUND");
    EXPECT_EQ(reply.error().message(), "target node not found");
    r.clear_bridge_meta();
    ASSERT_TRUE(interop_->BridgeSabrellin(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.result(), R"({"function":"sum","ok":true})");
    EXPECT_TRUE(reply.policy_decision_id().starts_with("decision-"));
  }
  {
    // hook_name is matched by exact case: "agent" gives agent_hook 1 and "Agent" gives 0. An
    // unknown agent id gives handled false with a not-found error.
    v1::BridgeTarnwickRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_hook_name("agent");
    r.set_agent_id(kInteropNode);
    v1::BridgeTarnwickResponse reply;
    ASSERT_TRUE(interop_->BridgeTarnwick(context().get(), r, &reply).ok());
    EXPECT_TRUE(reply.handled());
    EXPECT_EQ(reply.agent_hook(), 1);
    EXPECT_FALSE(reply.has_error());
    r.set_hook_name("Agent");
    ASSERT_TRUE(interop_->BridgeTarnwick(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.agent_hook(), 0);
    r.set_agent_id("ghost");
    ASSERT_TRUE(interop_->BridgeTarnwick(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.handled());
    EXPECT_EQ(reply.error().code(), "QUOR_NOT_FOUND");
    EXPECT_EQ(reply.error().message(), "agent node not found");
  }
  {
    // An empty `code` means the call must succeed with `message` as the exact result; otherwise
    // `message` must be a prefix of the error text.
    struct Case {
      int protocol;
      std::string payload;
      std::string code;
      std::string message;
    };
    // Protocols 0, 5 and -1 are all refused as missing, while 1 and 4 are accepted. With protocol
    // 1, an empty payload and a non-string tool_name fail, and a duplicate key is named. The tool
    // name is taken from an array's first element or from tool_name among other fields.
    const Case cases[] = {
        {0, "{}", "QUOR_INVALID_ARGUMENT", "bridge protocol is required"},
        {5, "{}", "QUOR_INVALID_ARGUMENT", "bridge protocol is required"},
        {-1, "{}", "QUOR_INVALID_ARGUMENT", "bridge protocol is required"},
        {1, "", "QUOR_INVALID_ARGUMENT", "mcp bridge payload must be valid JSON: "},
        {1, R"({"tool_name":"a","tool_name":"b"})", "QUOR_INVALID_ARGUMENT",
         "mcp bridge payload must be valid JSON: duplicate field `tool_name`"},
        {1, R"({"tool_name":7})", "QUOR_INVALID_ARGUMENT",
         "mcp bridge payload must be valid JSON: "},
        {1, R"(["t"])", "", R"({"ok":true,"tool":"t"})"},
        {1, R"({"x":[1],"tool_name":"t"})", "", R"({"ok":true,"tool":"t"})"},
        {4, R"({"hook_name":"agent"})", "", ""},
    };
    for (const Case& c : cases) {
      v1::BridgeCallRequest r;
      *r.mutable_envelope() = envelope(kInteropTenant);
      r.set_protocol(c.protocol);
      r.set_payload(c.payload);
      v1::BridgeCallResponse reply;
      ASSERT_TRUE(interop_->BridgeCall(context().get(), r, &reply).ok());
      // The trace is set after the call but still covers every EXPECT below it in this iteration.
      SCOPED_TRACE(c.payload);
      if (c.code.empty()) {
        EXPECT_EQ(reply.state(), 5) << reply.error().message();
        EXPECT_EQ(reply.result(), c.message);
        // Only protocol 4 returns a hook outcome, and it alone has no policy decision id.
        EXPECT_EQ(reply.has_hook_outcome(), c.protocol == 4);
        EXPECT_EQ(reply.policy_decision_id().empty(), c.protocol == 4);
      } else {
        EXPECT_EQ(reply.state(), 6);
        EXPECT_EQ(reply.error().code(), c.code);
        EXPECT_TRUE(reply.error().message().starts_with(c.message)) << reply.error().message();
        // A refused call reports no completion time, yet still names application/json as the
        // content type.
        EXPECT_EQ(reply.completed_at_unix_ms(), 0);
        EXPECT_EQ(reply.result_content_type(), "application/json");
      }
    }
    // The tenant comes first, whatever the protocol.
    v1::BridgeCallRequest r;
    r.set_protocol(0);
    v1::BridgeCallResponse reply;
    ASSERT_TRUE(interop_->BridgeCall(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  }
}

// Readers quote the bad input in their messages; a reply must still decode in every client.
TEST_F(InteropE2e, ErrorTextsQuotingInvalidUtf8AreValidUtf8) {
  activate_echo();
  std::vector<std::pair<std::string, v1::Error>> errors;

  // Protocols 1 to 3 each get a tool_name holding bytes that are not valid UTF-8. The refusal text
  // of each is collected for the checks at the end.
  for (int protocol = 1; protocol <= 3; ++protocol) {
    v1::BridgeCallRequest r;
    *r.mutable_envelope() = envelope(kInteropTenant);
    r.set_protocol(protocol);
    r.set_payload("{\"tool_name\":\"\xff\xfe\"}");
    v1::BridgeCallResponse reply;
    const grpc::Status status = interop_->BridgeCall(context().get(), r, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    errors.emplace_back("bridge protocol " + std::to_string(protocol), reply.error());
  }

  v1::CallMcpToolRequest tool;
  *tool.mutable_envelope() = envelope(kInteropTenant);
  // The tool is targeted at the node by id, and its "action" argument holds an invalid byte.
  tool.set_tool_name("session_bridge");
  tool.mutable_target()->set_node_id(kInteropNode);
  tool.set_arguments("{\"action\":\"\xff\"}");
  v1::CallMcpToolResponse called;
  const grpc::Status tool_status = interop_->CallMCPTool(context().get(), tool, &called);
  ASSERT_TRUE(tool_status.ok()) << tool_status.error_message();
  errors.emplace_back("session tool", called.error());
  const auto chunks = read_all<v1::McpToolStreamChunk>(
      [&](grpc::ClientContext* c) { return interop_->CallMCPToolStream(c, tool); });
  // Refused by its input, the streamed form yields one item carrying the error.
  ASSERT_EQ(chunks.size(), 1u);
  errors.emplace_back("session tool stream", chunks[0].error());

  v1::SendA2aTaskRequest task;
  *task.mutable_envelope() = envelope(kInteropTenant);
  task.set_target_agent_id(kInteropNode);
  task.set_skill_id("echo-skill");
  // The skill's input holds an invalid byte inside the string value of "n", for both the whole and
  // the streamed task.
  task.set_input("{\"n\":\"\xff\"}");
  v1::SendA2aTaskResponse sent;
  const grpc::Status task_status = interop_->SendA2ATask(context().get(), task, &sent);
  ASSERT_TRUE(task_status.ok()) << task_status.error_message();
  errors.emplace_back("a2a task", sent.error());
  const auto items = read_all<v1::StreamA2aTaskResponse>(
      [&](grpc::ClientContext* c) { return interop_->StreamA2ATask(c, task); });
  ASSERT_EQ(items.size(), 1u);
  errors.emplace_back("a2a task stream", items[0].error());

  // Each error gathered from the five paths must carry a code and valid UTF-8 text.
  for (const auto& [path, error] : errors) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(error.code().empty());
    EXPECT_TRUE(runtime::is_valid_utf8(error.message()));
    // The bad byte is shown as the replacement character.
    EXPECT_NE(error.message().find("\xEF\xBF\xBD"), std::string::npos) << error.message();
  }
}

}  // namespace
}  // namespace quor::testing
