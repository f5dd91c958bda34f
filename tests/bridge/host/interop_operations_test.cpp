// The tool and agent exports of the loaded library against the real runtime: a capability
// published, installed and activated through the bridge itself is listed as a tool and an agent,
// called whole, as a task and as a stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge_capability.h"
#include "loaded_bridge.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kInteropTenant = "acme";
constexpr const char* kInteropNode = "node-a";
// Used as both the tool's and the skill's input schema; the required "n" is what makes the runtime
// refuse the base64 {"m":1} arguments further down.
constexpr const char* kSchema = R"({"type":"object","required":["n"]})";

// Each input line is written back as {"got":<line>}.
constexpr const char* kEchoLines =
    "/bin/sh -c 'while IFS= read -r line || [ -n \"$line\" ]; do printf \"{\\\"got\\\":%s}\\n\" "
    "\"$line\"; done'";

// The node and both capabilities are set up once for the suite, so every test below shares them
// and the default session's state.
class InteropOperations : public CapabilityBridgeTest {
 protected:
  // The base setup has to run first, since registration and activation go through the bridge it
  // provides.
  static void SetUpTestSuite() {
    CapabilityBridgeTest::SetUpTestSuite();
    register_node_through_bridge(kInteropTenant, kInteropNode);
    // Tool "echo_lines" and agent skill "echo-skill", both taking an object with a required "n".
    activate_through_bridge(kInteropTenant, kInteropNode, "echo", kEchoLines,
                            {{"mcp.tool_name", "echo_lines"},
                             {"mcp.description", "echoes lines"},
                             {"mcp.input_schema", kSchema},
                             {"mcp.category", "integration"},
                             {"a2a.skill_id", "echo-skill"},
                             {"a2a.tags", "text, demo"},
                             {"a2a.input_schema", kSchema}});
    // Tool "slow_lines": answers its input two seconds late.
    activate_through_bridge(kInteropTenant, kInteropNode, "slow", "/bin/sh -c 'sleep 2; cat'",
                            {{"mcp.tool_name", "slow_lines"}});
  }

  using RawBridgeTest::call;
  // Forwards to session_call; the using declaration above keeps the inherited call overloads
  // visible, which this name would otherwise hide, including the three-argument form used with
  // stream handles.
  static json call(const char* name, const json& request) { return session_call(name, request); }
};

TEST_F(InteropOperations, AnActivatedCapabilityIsListedAsAToolAndAnAgent) {
  // The blank-padded tenant still matches, and a blank name_pattern with null tags filter nothing,
  // so both activated tools are counted.
  json tools = call("quor_spindrel_list_mcp_tools_json",
                    {{"tenant_id", " acme "}, {"name_pattern", "  "}, {"tags", nullptr}});
  ASSERT_EQ(tools["count"], 2) << tools;
  EXPECT_EQ(tools["tools"][0], json({{"ability_name", "echo"},
                                     {"ability_version", "1.0.0"},
                                     {"available_nodes", 1},
                                     {"capability_name", "echo"},
                                     {"capability_version", "1.0.0"},
                                     {"category", "integration"},
                                     {"category_kind", 10},
                                     {"description", "echoes lines"},
                                     {"destructive_hint", false},
                                     {"idempotent_hint", false},
                                     {"node_ids", {kInteropNode}},
                                     {"open_world_hint", false},
                                     {"read_only_hint", false},
                                     {"tool_name", "echo_lines"}}));
  // Another tenant sees none of acme's tools and gets an empty list with count 0 rather than a
  // failure.
  EXPECT_EQ(call("quor_spindrel_list_mcp_tools_json", {{"tenant_id", "globex"}}),
            json({{"count", 0}, {"ok", true}, {"tools", json::array()}}));

  // Only the echo capability has a2a settings, so the tag "text" selects one agent, and the limit
  // of -5 still lets it through.
  json agents = call("quor_spindrel_list_a2a_agents_json",
                     {{"tenant_id", kInteropTenant}, {"tags", {"text"}}, {"limit", -5}});
  ASSERT_EQ(agents["count"], 1) << agents;
  const json& agent = agents["agents"][0];
  // Only the number of keys is pinned; of the values, only node_id and the skills are checked.
  EXPECT_EQ(agent.size(), 11u) << agent;
  EXPECT_EQ(agent["node_id"], kInteropNode);
  ASSERT_EQ(agent["skills"].size(), 1u) << agent;
  const json& skill = agent["skills"][0];
  EXPECT_EQ(skill["skill_id"], "echo-skill");
  // The "text, demo" setting comes back split at the comma with the blank dropped.
  EXPECT_EQ(skill["tags"], json({"text", "demo"}));
  // Schemas are shown byte by byte.
  const std::string schema = kSchema;
  // nlohmann::json turns a vector of unsigned char into an array of numbers, one per byte of the
  // schema text.
  EXPECT_EQ(skill["input_schema"], json(std::vector<unsigned char>(schema.begin(), schema.end())));

  json card = call("quor_spindrel_get_a2a_agent_card_json",
                   {{"tenant_id", kInteropTenant}, {"node_id", " node-a "}});
  ASSERT_EQ(card["ok"], true) << card;
  EXPECT_EQ(card["node_id"], kInteropNode);
  EXPECT_EQ(card["card"].size(), 8u) << card;
  EXPECT_EQ(card["card"]["skills"], agent["skills"]);
  // The lookup under another tenant fails; only the error's start and trailing code are pinned, so
  // the runtime's text in between may vary.
  json other = call("quor_spindrel_get_a2a_agent_card_json",
                    {{"tenant_id", "globex"}, {"node_id", kInteropNode}});
  EXPECT_EQ(other["ok"], false);
  EXPECT_TRUE(other["error"].get<std::string>().starts_with(
      "sdk get_a2a_agent_card failed: GetA2AAgentCard failed: "))
      << other;
  EXPECT_TRUE(other["error"].get<std::string>().ends_with(" (QUOR_A2A_AGENT_NOT_FOUND)")) << other;
}

TEST_F(InteropOperations, ToolCallsAndTasksAnswerWithTheirResults) {
  // Padded tool and node names are trimmed; the tool writes {"n":1} back as one line, so the
  // answer carries it as base64, UTF-8 text and parsed JSON.
  json called = call("quor_spindrel_call_mcp_tool_json", {{"tenant_id", kInteropTenant},
                                                          {"tool_name", " echo_lines "},
                                                          {"target_node_id", " node-a "},
                                                          {"arguments_json", {{"n", 1}}}});
  // elapsed_ms is taken from the answer itself since it changes from run to run; every other key
  // is compared exactly.
  EXPECT_EQ(called, json({{"ability_name", "echo"},
                          {"capability_name", "echo"},
                          {"elapsed_ms", called["elapsed_ms"]},
                          {"is_error", false},
                          {"ok", true},
                          {"result_base64", b64("{\"got\":{\"n\":1}}\n")},
                          {"result_content_type", "application/json"},
                          {"result_json", {{"got", {{"n", 1}}}}},
                          {"result_utf8", "{\"got\":{\"n\":1}}\n"},
                          {"selected_node_id", kInteropNode},
                          {"status", 5}}));

  // The base64 arguments win over the JSON ones; the runtime checks them against the schema.
  EXPECT_EQ(call("quor_spindrel_call_mcp_tool_json", {{"tenant_id", kInteropTenant},
                                                      {"tool_name", "echo_lines"},
                                                      {"arguments_base64", b64(R"({"m":1})")},
                                                      {"arguments_json", {{"n", 1}}}}),
            failure("sdk call_mcp_tool_json failed: CallMCPTool failed: mcp arguments does not "
                    "match schema: $.n is required (QUOR_SCHEMA_VALIDATION_FAILED)"));

  // The idempotency key is sent with blanks around it, and the test expects the same task_id on
  // every run with these inputs.
  json task = call("quor_spindrel_send_a2a_task_json", {{"tenant_id", kInteropTenant},
                                                        {"target_agent_id", kInteropNode},
                                                        {"skill_id", "echo-skill"},
                                                        {"input_json", {{"n", 3}}},
                                                        {"idempotency_key", " order-7 "}});
  ASSERT_EQ(task["ok"], true) << task;
  EXPECT_EQ(task["task_id"], "a2a-task-df8cf80227ec3237922df0ec");
  EXPECT_EQ(task["state"], 5);
  EXPECT_EQ(task["result_json"], json({{"got", {{"n", 3}}}}));
  EXPECT_EQ(task["selected_node_id"], kInteropNode);
  // Ten keys in all, of which only these five are compared by value.
  EXPECT_EQ(task.size(), 10u) << task;
}

TEST_F(InteropOperations, AToolStreamIsReadChunkByChunkToItsEnd) {
  // Opening returns a stream handle; chunks are then pulled one at a time with stream_next, each
  // read waiting at most its timeout_ms.
  json opened = call("quor_spindrel_call_mcp_tool_stream_open_json",
                     {{"tenant_id", kInteropTenant},
                      {"tool_name", " echo_lines "},
                      {"arguments_base64", b64("\n{\"n\":1}\n")},
                      {"timeout_ms", 20000}});
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(opened["tool_name"], "echo_lines");
  const std::uint64_t handle = opened["stream_handle"];

  auto& schema = SchemaMessages::instance();
  std::vector<std::string> payloads;
  bool terminal = false;
  // Reads until done; a terminal chunk must be the last item before done, so any item after it
  // fails the test, and the terminal chunk's payload is not collected.
  for (;;) {
    json next = call("quor_spindrel_stream_next_json", handle, {{"timeout_ms", 20000}});
    ASSERT_EQ(next["ok"], true) << next;
    if (next["done"] == true) break;
    ASSERT_FALSE(terminal) << "an item after the terminal one";
    // Each item is base64 of a McpToolStreamChunk message, decoded through the schema registry;
    // the terminal flag is read as text and compared with "true".
    auto chunk = schema.decode("McpToolStreamChunk", unb64(next["chunk_base64"]));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(field(*chunk, "tool_name"), "echo_lines");
    terminal = field(*chunk, "terminal") == "true";
    if (!terminal) payloads.push_back(field(*chunk, "payload"));
  }
  EXPECT_TRUE(terminal);
  // One chunk per line of output: the blank first line, then the document.
  EXPECT_EQ(payloads, std::vector<std::string>({"{\"got\":}\n", "{\"got\":{\"n\":1}}\n"}));
  // Once the stream has been read to done its handle is gone, so even an empty request is refused
  // with the handle's number.
  EXPECT_EQ(call("quor_spindrel_stream_next_json", handle, json::object()),
            failure("stream handle not found: " + std::to_string(handle)));
}

// The window for each chunk is the host's timeout; a stream that stays silent longer ends with
// the tool's chunk timeout text.
TEST_F(InteropOperations, ASilentToolStreamEndsWithItsChunkTimeout) {
  // A 300 ms stream timeout against a tool that answers after two seconds: the first read fails
  // with the chunk timeout, even though that read itself would wait 5000 ms.
  json opened =
      call("quor_spindrel_call_mcp_tool_stream_open_json",
           {{"tenant_id", kInteropTenant}, {"tool_name", "slow_lines"}, {"timeout_ms", 300}});
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(call("quor_spindrel_stream_next_json", opened["stream_handle"], {{"timeout_ms", 5000}}),
            failure("mcp tool 'slow_lines' stream chunk timeout"));
}

// Streams that ended but were never read still count against the session's sixteen.
TEST_F(InteropOperations, ASessionHoldsAtMostSixteenStreams) {
  // A session of its own keeps these sixteen streams from filling the suite's shared session.
  const std::uint64_t session = open_session();
  const json request = {{"tenant_id", kInteropTenant}, {"tool_name", "echo_lines"}};
  std::vector<std::uint64_t> handles;
  // Sixteen opens succeed and the seventeenth is refused with the session's id in the text;
  // closing one stream frees a slot, and closing the session also drops its streams, so the first
  // handle is unknown afterwards.
  for (int i = 0; i < 16; ++i) {
    json opened = call("quor_spindrel_call_mcp_tool_stream_open_json", session, request);
    ASSERT_EQ(opened["ok"], true) << opened;
    handles.push_back(opened["stream_handle"]);
  }
  EXPECT_EQ(call("quor_spindrel_call_mcp_tool_stream_open_json", session, request),
            failure("mcp tool stream limit exceeded for session " + std::to_string(session) +
                    ": max 16 open streams"));
  close_handle("quor_spindrel_stream_close_json", handles.back());
  EXPECT_EQ(call("quor_spindrel_call_mcp_tool_stream_open_json", session, request)["ok"], true);
  close_handle("quor_spindrel_client_close_json", session);
  EXPECT_EQ(call("quor_spindrel_stream_next_json", handles.front(), json::object()),
            failure("stream handle not found: " + std::to_string(handles.front())));
}

TEST_F(InteropOperations, RequestChecksComeBeforeAnyCall) {
  // Every case must be refused by the library before calling the runtime, so tool "t" and skill
  // "s" need not exist.
  struct Case {
    const char* export_name;
    json request;
    std::string error;
  };
  // A blank-only required name counts as missing; "e30" is three characters with no = padding,
  // which the decoder refuses.
  const std::vector<Case> cases = {
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", " "}, {"tool_name", ""}},
       "tenant_id is required"},
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", kInteropTenant}, {"tool_name", "\t"}},
       "tool_name is required"},
      // A present base64 text is decoded as given, blanks included.
      {"quor_spindrel_call_mcp_tool_json",
       {{"tenant_id", kInteropTenant}, {"tool_name", "t"}, {"arguments_base64", " "}},
       "invalid arguments_base64: Invalid symbol 32, offset 0."},
      {"quor_spindrel_call_mcp_tool_stream_open_json",
       {{"tenant_id", kInteropTenant}, {"tool_name", "t"}, {"arguments_base64", "e30"}},
       "invalid arguments_base64: Invalid padding"},
      {"quor_spindrel_list_mcp_tools_json", {{"tenant_id", ""}}, "tenant_id is required"},
      {"quor_spindrel_list_a2a_agents_json", {{"tenant_id", " "}}, "tenant_id is required"},
      {"quor_spindrel_get_a2a_agent_card_json",
       {{"tenant_id", " "}, {"node_id", " "}},
       "tenant_id is required"},
      {"quor_spindrel_get_a2a_agent_card_json",
       {{"tenant_id", kInteropTenant}, {"node_id", " "}},
       "node_id is required"},
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", kInteropTenant}, {"target_agent_id", " "}, {"skill_id", " "}},
       "target_agent_id is required"},
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", kInteropTenant}, {"target_agent_id", kInteropNode}, {"skill_id", ""}},
       "skill_id is required"},
      // A blank base64 input is absent; a broken one fails even beside a valid JSON input.
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", kInteropTenant},
        {"target_agent_id", kInteropNode},
        {"skill_id", "s"},
        {"input_base64", "e30"},
        {"input_json", {{"n", 1}}}},
       "invalid input_base64: Invalid padding"},
  };
  // The export name and request are printed so a failing case can be found in the list.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.export_name, c.request), failure(c.error))
        << c.export_name << " " << c.request.dump();
  }
}

// A session whose runtime went away: SDK calls wait for the channel, which cannot connect, and
// end with the not-ready status instead of hanging.
TEST(InteropNotReady, CallsOnAChannelThatCannotConnectFailAsNotReady) {
  // Loads the bridge and starts a runtime of its own, apart from the shared suite, because this
  // test stops the runtime while a session is still open.
  quor::bridge::testing::LoadedBridge bridge;
  ASSERT_TRUE(bridge.loaded());
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  const std::uint64_t session = bridge.open("http://" + runtime->address());
  // The runtime must have stopped before the first call, so that call meets the closed connection.
  ASSERT_TRUE(runtime->stop().has_value());
  // The runtime closed the idle connection as it stopped; an idle client learns that on its next
  // call, which fails. From then on every call finds a channel that cannot connect.
  EXPECT_EQ(
      bridge.call("quor_spindrel_list_nodes_json", session, {{"tenant_id", kInteropTenant}})["ok"],
      false);

  // Each later error must begin with its export's prefix followed directly by this not-ready
  // status text.
  const std::string not_ready =
      R"(status: Unknown, message: "Service was not ready: transport error")";
  struct Case {
    const char* export_name;
    json request;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"quor_spindrel_list_nodes_json", {{"tenant_id", kInteropTenant}}, "sdk list_nodes failed: "},
      {"quor_spindrel_send_a2a_task_json",
       {{"tenant_id", kInteropTenant}, {"target_agent_id", kInteropNode}, {"skill_id", "s"}},
       "sdk send_a2a_task_json failed: "},
      {"quor_spindrel_call_mcp_tool_stream_open_json",
       {{"tenant_id", kInteropTenant}, {"tool_name", "t"}},
       "mcp tool 't' stream open failed: "},
  };
  // Covers a plain SDK call, a task and a stream open, each with its own error prefix.
  for (const auto& c : cases) {
    json answer = bridge.call(c.export_name, session, c.request);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_TRUE(answer.value("error", "").starts_with(c.prefix + not_ready)) << answer;
  }
  bridge.close(session);
}

}  // namespace
}  // namespace quor::testing
