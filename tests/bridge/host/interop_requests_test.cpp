// The Interop requests the tool and agent exports send, as a stub server receives them: what
// the bridge trims, defaults, clamps and derives before anything reaches a runtime.
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loaded_bridge.h"
#include "recording_stub.h"
#include "schema_messages.h"

namespace quor::testing {
namespace {

using nlohmann::json;

class InteropRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge_.loaded());
    int port = 0;
    server_ = start_stub_server(stub_, port);
    ASSERT_NE(server_, nullptr);
    session_ = bridge_.open("http://127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    bridge_.close(session_);
    server_->Shutdown();
  }

  quor::bridge::testing::LoadedBridge bridge_;
  RecordingStub stub_;
  std::unique_ptr<grpc::Server> server_;
  std::uint64_t session_ = 0;
};

TEST_F(InteropRequests, FieldsAsTheyTravel) {
  struct Case {
    const char* export_name;
    json request;
    std::string method;
    std::string type;
    std::map<std::string, std::string> fields;  // dotted path -> value as text
  };
  const std::vector<Case> cases = {
      // A blank target node sends no target; absent arguments are "{}"; 30 s ride along.
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", " acme "}, {"tool_name", " t "}, {"target_node_id", "  "}},
       "/quor.v1.Interop/CallMCPTool",
       "CallMcpToolRequest",
       {{"envelope.tenant_id", "acme"},
        {"tool_name", "t"},
        {"arguments", "{}"},
        {"target", ""},
        {"timeout_seconds", "30"}}},
      // An empty base64 text is zero bytes, also beside JSON arguments; a target names the node
      // and the tool.
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", "acme"},
        {"tool_name", "t"},
        {"target_node_id", " n1 "},
        {"arguments_base64", ""},
        {"arguments_json", {{"b", 1}}}},
       "/quor.v1.Interop/CallMCPTool",
       "CallMcpToolRequest",
       {{"arguments", ""},
        {"target.strategy", "1"},
        {"target.node_id", "n1"},
        {"target.mcp_tool.tool_name", "t"}}},
      // JSON arguments are written compactly with their keys in byte order.
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", "acme"}, {"tool_name", "t"}, {"arguments_json", {{"b", 1}, {"a", "x y"}}}},
       "/quor.v1.Interop/CallMCPTool",
       "CallMcpToolRequest",
       {{"arguments", R"({"a":"x y","b":1})"}}},
      // The stream's timeout travels in whole seconds, rounded up; 0 counts as 1 ms.
      {"quor_spindrel_call_mcp_tool_stream_open_json",
       {{"tenant_id", "acme"}, {"tool_name", "t"}, {"timeout_ms", 1500}},
       "/quor.v1.Interop/CallMCPToolStream",
       "CallMcpToolRequest",
       {{"timeout_seconds", "2"}, {"target", ""}}},
      {"quor_spindrel_call_mcp_tool_stream_open_json",
       {{"tenant_id", "acme"}, {"tool_name", "t"}, {"timeout_ms", 1000}},
       "/quor.v1.Interop/CallMCPToolStream",
       "CallMcpToolRequest",
       {{"timeout_seconds", "1"}}},
      {"quor_spindrel_list_mcp_tools_json",
       {{"tenant_id", "acme"}, {"node_id", " n1 "}, {"name_pattern", " "}},
       "/quor.v1.Interop/ListMCPTools",
       "ListMcpToolsRequest",
       {{"node_id", "n1"}, {"name_pattern", ""}, {"limit", "0"}}},
      // The page size is clamped into 1 to 1000 and is 100 when absent.
      {"quor_spindrel_list_a2a_agents_json",
       {{"tenant_id", "acme"}},
       "/quor.v1.Interop/ListA2AAgents",
       "ListA2aAgentsRequest",
       {{"limit", "100"}, {"owner_id", ""}, {"page_token", ""}}},
      {"quor_spindrel_list_a2a_agents_json",
       {{"tenant_id", "acme"}, {"limit", 0}, {"owner_id", " bob "}},
       "/quor.v1.Interop/ListA2AAgents",
       "ListA2aAgentsRequest",
       {{"limit", "1"}, {"owner_id", "bob"}}},
      {"quor_spindrel_list_a2a_agents_json",
       {{"tenant_id", "acme"}, {"limit", 5000}},
       "/quor.v1.Interop/ListA2AAgents",
       "ListA2aAgentsRequest",
       {{"limit", "1000"}}},
      {"quor_spindrel_get_a2a_agent_card_json",
       {{"tenant_id", " acme "}, {"node_id", " n "}},
       "/quor.v1.Interop/GetA2AAgentCard",
       "GetA2aAgentCardRequest",
       {{"envelope.tenant_id", "acme"}, {"envelope.idempotency_key", ""}, {"node_id", "n"}}},
      // A blank base64 input is absent, so the JSON input is sent; no task id, no key.
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", "acme"},
        {"target_agent_id", " agent "},
        {"skill_id", "s"},
        {"input_base64", "  "},
        {"input_json", "hi"}},
       "/quor.v1.Interop/SendA2ATask",
       "SendA2aTaskRequest",
       {{"target_agent_id", "agent"},
        {"input", "\"hi\""},
        {"timeout_seconds", "300"},
        {"task_id", ""},
        {"envelope.idempotency_key", ""}}},
      // A given task id wins over the key, which still travels in the envelope.
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", "acme"},
        {"target_agent_id", "agent"},
        {"skill_id", "s"},
        {"task_id", " t-1 "},
        {"idempotency_key", " k "}},
       "/quor.v1.Interop/SendA2ATask",
       "SendA2aTaskRequest",
       {{"task_id", "t-1"}, {"input", "{}"}, {"envelope.idempotency_key", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.export_name) + " " + c.request.dump());
    json answer = bridge_.call(c.export_name, session_, c.request);
    ASSERT_EQ(answer["ok"], true) << answer;
    std::lock_guard lock(stub_.mu);
    EXPECT_EQ(stub_.method, c.method);
    auto sent = SchemaMessages::instance().decode(c.type, stub_.request);
    EXPECT_EQ(field(*sent, "envelope.principal_id"),
              "spindrel-session-" + std::to_string(session_));
    for (const auto& [path, value] : c.fields) EXPECT_EQ(field(*sent, path), value) << path;
  }
  // 0 counts as 1 ms: a setup window that short may close before the stub answers.
  json zero = bridge_.call("quor_spindrel_call_mcp_tool_stream_open_json", session_,
                           {{"tenant_id", "acme"}, {"tool_name", "t"}, {"timeout_ms", 0}});
  if (zero["ok"] != true) {
    EXPECT_EQ(zero["error"], "mcp tool 't' stream setup timeout (budget=1ms)") << zero;
  }
}

}  // namespace
}  // namespace quor::testing
