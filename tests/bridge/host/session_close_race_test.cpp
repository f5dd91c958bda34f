// Streams ended by their readers (closed, or read to their end) while another host thread closes
// their session, in a fresh host process where the loaded library is the only user of gRPC.
// A stream being removed at the moment of the close was not waited for: the session let go of
// its channel while the stream's call still held it, the call's end released it last on a gRPC
// callback thread, and gRPC shut itself down under that thread, aborting the host.
//
// The host is this test binary started again with only the disabled host case selected; it
// loads the library itself and speaks to the runtime the parent started. For a longer soak run
// the parent cases with --gtest_repeat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loaded_bridge.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kEndpointVar = "QUOR_CLOSE_RACE_ENDPOINT";
constexpr const char* kVariantVar = "QUOR_CLOSE_RACE_VARIANT";
constexpr int kIterations = 300;
constexpr int kStreamThreads = 6;
constexpr int kMaxCloseDelayMs = 15;

// What a stream thread answers with a closed session: either the call went through, or the
// session or stream was gone by then.
bool acceptable(const json& answer) {
  if (answer.value("ok", false)) return true;
  const std::string error = answer.value("error", "");
  return error.starts_with("spindrel session handle not found: ") ||
         error.starts_with("stream handle not found: ");
}

// One stream's life on its own host thread: open a tool stream for a tool no node offers, read
// its one item, then close it, or read on until the read that meets its end removes it.
void use_one_stream(bridge::testing::LoadedBridge& bridge, std::uint64_t session, bool read_to_end,
                    std::atomic<int>& odd_answers) {
  auto note = [&](const json& answer) {
    if (!acceptable(answer)) {
      ++odd_answers;
      ADD_FAILURE() << answer.dump();
    }
  };
  json opened =
      bridge.call("quor_spindrel_call_mcp_tool_stream_open_json", session,
                  {{"tenant_id", "acme"}, {"tool_name", "no-such-tool"}, {"timeout_ms", 10000}});
  note(opened);
  if (!opened.contains("stream_handle")) return;
  const std::uint64_t stream = opened["stream_handle"];
  const json read_once = {{"timeout_ms", 10000}};
  json next = bridge.call("quor_spindrel_stream_next_json", stream, read_once);
  note(next);
  if (!read_to_end) {
    note(bridge.call("quor_spindrel_stream_close_json", stream, json::object()));
    return;
  }
  for (int read = 0; read < 10 && next.value("ok", false) && next["done"] != true; ++read) {
    next = bridge.call("quor_spindrel_stream_next_json", stream, read_once);
    note(next);
  }
}

// The host process. Exits normally (0) when the whole run passed; an abort ends it by signal.
TEST(SessionCloseRaceHost, DISABLED_Run) {
  const char* endpoint = std::getenv(kEndpointVar);
  ASSERT_NE(endpoint, nullptr) << "started by SessionCloseRace only";
  const bool read_to_end = std::string(std::getenv(kVariantVar)) == "read_to_end";
  bridge::testing::LoadedBridge bridge;
  ASSERT_TRUE(bridge.loaded()) << dlerror();

  std::mt19937 pick(20260);
  std::uniform_int_distribution<int> close_delay_ms(0, kMaxCloseDelayMs);
  std::atomic<int> odd_answers{0};
  for (int iteration = 0; iteration < kIterations && odd_answers == 0; ++iteration) {
    const std::uint64_t session = bridge.open(endpoint);
    ASSERT_NE(session, 0u);
    const auto delay = std::chrono::milliseconds(close_delay_ms(pick));
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreamThreads; ++i) {
      threads.emplace_back([&] { use_one_stream(bridge, session, read_to_end, odd_answers); });
    }
    threads.emplace_back([&] {
      std::this_thread::sleep_for(delay);
      bridge.close(session);
    });
    for (auto& thread : threads) thread.join();
  }
}

// Starts this binary again as the host, with `variant`, and waits for it (bounded).
ChildExit run_host(const RuntimeProcess& runtime, const std::string& variant,
                   const std::filesystem::path& output) {
  return run_host_case(
      "SessionCloseRaceHost.DISABLED_Run",
      {std::string(kEndpointVar) + "=http://127.0.0.1:" + std::to_string(runtime.port()),
       std::string(kVariantVar) + "=" + variant},
      output);
}

class SessionCloseRace : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    runtime_ = RuntimeProcess::start().release();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  static RuntimeProcess* runtime_;
};
RuntimeProcess* SessionCloseRace::runtime_ = nullptr;

TEST_P(SessionCloseRace, TheHostLivesThroughStreamsEndedWhileTheirSessionCloses) {
  const std::filesystem::path dir = make_temp_dir("quor-close-race");
  const std::filesystem::path output = dir / "host.txt";
  const ChildExit exit = run_host(*runtime_, GetParam(), output);
  const std::string text = read_file(output);
  std::filesystem::remove_all(dir);
  expect_host_passed(exit, text);
}

INSTANTIATE_TEST_SUITE_P(EndedBy, SessionCloseRace, ::testing::Values("close", "read_to_end"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quor::testing
