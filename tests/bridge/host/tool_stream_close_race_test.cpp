// A tool-stream open queued behind a running call of its session while the host closes that
// session, in a process where the session is the only user of gRPC: the open must answer that
// the session is gone and leave no call behind. A stream that outlived its session ended its call
// holding the last hold on the session's channel, which gRPC then let go on its own callback
// thread, shutting itself down under that thread and aborting the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge_capability.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kRaceTenant = "acme";
constexpr const char* kRaceNode = "node-race";

class ToolStreamCloseRace : public CapabilityBridgeTest {
 protected:
  static void SetUpTestSuite() {
    CapabilityBridgeTest::SetUpTestSuite();
    register_node_through_bridge(kRaceTenant, kRaceNode);
    activate_through_bridge(kRaceTenant, kRaceNode, "copy", "cat", {{"mcp.tool_name", "copy"}});
    // Answers its input two seconds late: the call that holds the session's gate.
    activate_through_bridge(kRaceTenant, kRaceNode, "late", "/bin/sh -c 'sleep 2; cat'",
                            {{"mcp.tool_name", "late_copy"}});
  }
};

TEST_F(ToolStreamCloseRace, AnOpenQueuedBehindACallOfAClosedSessionOpensNothing) {
  const std::uint64_t session = open_session();
  // The suite's own session goes first, so the racing one is the process's last gRPC user.
  EXPECT_EQ(close_handle("quor_spindrel_client_close_json", session_)["removed"], true);
  session_ = 0;

  std::thread holder([&] {
    call("quor_spindrel_call_mcp_tool_json", session,
         {{"tenant_id", kRaceTenant}, {"tool_name", "late_copy"}, {"timeout_ms", 20000}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  json opened;
  std::thread opener([&] {
    opened = call("quor_spindrel_call_mcp_tool_stream_open_json", session,
                  {{"tenant_id", kRaceTenant}, {"tool_name", "copy"}, {"timeout_ms", 500}});
  });
  // The open now waits for the gate behind the holder.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(close_handle("quor_spindrel_client_close_json", session),
            json({{"ok", true}, {"removed", true}}));
  opener.join();
  holder.join();
  EXPECT_EQ(opened, failure("spindrel session handle not found: " + std::to_string(session)));
  if (opened.contains("stream_handle")) {
    // Read to its end, as a host would: the end of a call that outlived its session.
    for (int read = 0; read < 100; ++read) {
      json next =
          call("quor_spindrel_stream_next_json", opened["stream_handle"], {{"timeout_ms", 5000}});
      if (next["ok"] != true || next["done"] == true) break;
    }
  }
}

}  // namespace
}  // namespace quor::testing
