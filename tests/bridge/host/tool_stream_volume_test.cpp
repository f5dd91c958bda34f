// The loaded library's tool stream against the real runtime, with a tool whose child writes
// 100,000 short lines as fast as it can: the host reads every line once and in order, then the
// terminal chunk with the child's real outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge_capability.h"
#include "loaded_bridge.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kVolumeTenant = "acme";
constexpr const char* kVolumeNode = "node-a";
constexpr int kLines = 100000;

class ToolStreamVolume : public CapabilityBridgeTest {
 protected:
  static void SetUpTestSuite() {
    CapabilityBridgeTest::SetUpTestSuite();
    register_node_through_bridge(kVolumeTenant, kVolumeNode);
    // The stream limit leaves room for slow (sanitized) builds, and no output schema judges the
    // lines: only their delivery and the child's outcome are under test.
    activate_through_bridge(kVolumeTenant, kVolumeNode, "count", "seq " + std::to_string(kLines),
                            {{"mcp.tool_name", "count_lines"},
                             {"mcp.output_schema", ""},
                             {"quor.exec.stream_timeout_ms", "600000"}});
  }
};

TEST_F(ToolStreamVolume, EveryLineOfAFastChildIsReadBeforeTheTerminalChunk) {
  json opened = session_call("quor_spindrel_call_mcp_tool_stream_open_json",
                             {{"tenant_id", kVolumeTenant},
                              {"tool_name", "count_lines"},
                              {"arguments_json", json::object()},
                              {"timeout_ms", 300000}});
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::uint64_t handle = opened["stream_handle"];

  auto& schema = SchemaMessages::instance();
  int lines = 0;
  for (;;) {
    json next = call("quor_spindrel_stream_next_json", handle, {{"timeout_ms", 300000}});
    ASSERT_EQ(next["ok"], true) << next;
    ASSERT_NE(next["done"], true) << "the stream ended without its terminal chunk";
    auto chunk = schema.decode("McpToolStreamChunk", unb64(next["chunk_base64"]));
    ASSERT_NE(chunk, nullptr);
    if (field(*chunk, "terminal") == "true") {
      EXPECT_EQ(field(*chunk, "state"), "5");
      break;
    }
    ++lines;
    ASSERT_EQ(field(*chunk, "payload"), std::to_string(lines) + "\n");
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(call("quor_spindrel_stream_next_json", handle, json::object())["done"], true);
}

}  // namespace
}  // namespace quor::testing
