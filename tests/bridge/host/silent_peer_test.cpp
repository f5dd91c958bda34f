// A runtime that stops answering while a session's call is in flight: the call ends with
// Unavailable instead of holding the host thread and the session's gate for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "loaded_bridge.h"
#include "support/e2e_harness.h"

namespace quor::bridge::testing {
namespace {

using nlohmann::json;

TEST(SilentPeer, ACallToAStoppedRuntimeEndsUnavailable) {
  LoadedBridge bridge;
  ASSERT_TRUE(bridge.loaded());
  auto runtime = quor::testing::RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  const std::uint64_t session = bridge.open("http://" + runtime->address());
  ASSERT_NE(session, 0u);
  const json list = {{"tenant_id", "acme"}};
  ASSERT_EQ(bridge.call("quor_spindrel_list_nodes_json", session, list)["ok"], true);

  // The connection stays open (the kernel still accepts its bytes) but nothing answers.
  ASSERT_EQ(::kill(runtime->pid(), SIGSTOP), 0);
  auto pending = std::async(std::launch::async, [&] {
    return bridge.call("quor_spindrel_list_nodes_json", session, list);
  });
  // A generous bound: the session's keep-alive gives up well within it.
  const bool ended = pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::kill(runtime->pid(), SIGCONT);
  if (!ended) {
    // Closing the connection frees the blocked call, so the test ends either way.
    runtime.reset();
    FAIL() << "the call to the stopped runtime did not end";
  }
  const json answer = pending.get();
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
      "sdk list_nodes failed: status: Unavailable, "))
      << answer;

  // The gate was released: once the runtime answers again, so does the session.
  const json again = bridge.call("quor_spindrel_list_nodes_json", session, list);
  EXPECT_EQ(again["ok"], true) << again;
  bridge.close(session);
}

}  // namespace
}  // namespace quor::bridge::testing
