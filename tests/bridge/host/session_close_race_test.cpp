// Streams ended by their readers (closed, or read to their end) while another host thread closes
// their session, in a fresh host process where the loaded library is the only user of gRPC.
// A stream being removed at the moment of the close was not waited for: the session let go of
// its channel while the stream's call still held it, the call's end released it last on a gRPC
// callback thread, and gRPC shut itself down under that thread, aborting the host.
//
// The host is this test binary started again with only the disabled host case selected; it
// loads the library itself and speaks to the runtime the parent started. For a longer soak run
// the parent cases with --gtest_repeat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loaded_bridge.h"
#include "support/e2e_harness.h"

extern char** environ;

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
void use_one_stream(bridge::testing::LoadedBridge& bridge, std::uint64_t session,
                    bool read_to_end, std::atomic<int>& odd_answers) {
  auto note = [&](const json& answer) {
    if (!acceptable(answer)) {
      ++odd_answers;
      ADD_FAILURE() << answer.dump();
    }
  };
  json opened = bridge.call("quor_spindrel_call_mcp_tool_stream_open_json", session,
                            {{"tenant_id", "acme"}, {"tool_name", "no-such-tool"},
                             {"timeout_ms", 10000}});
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

struct ChildExit {
  bool finished = false;  // false: still running at the deadline (then killed)
  int status = 0;
};

// Starts this binary again as the host, with `variant`, and waits for it (bounded).
ChildExit run_host(const RuntimeProcess& runtime, const std::string& variant,
                   const std::filesystem::path& output) {
  std::vector<std::string> env_texts;
  for (char** var = environ; *var != nullptr; ++var) {
    // The parent's sharding or output settings would select or redirect the host's one case.
    if (!std::string_view(*var).starts_with("GTEST_")) env_texts.emplace_back(*var);
  }
  env_texts.push_back(std::string(kEndpointVar) + "=http://127.0.0.1:" +
                      std::to_string(runtime.port()));
  env_texts.push_back(std::string(kVariantVar) + "=" + variant);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=SessionCloseRaceHost.DISABLED_Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{exe.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return {};

  ChildExit exit;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &exit.status, WNOHANG) == pid) {
      exit.finished = true;
      return exit;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &exit.status, 0);
  return exit;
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
  ASSERT_TRUE(exit.finished) << "the host hung\n" << text;
  const bool killed = WIFSIGNALED(exit.status);
  ASSERT_FALSE(killed) << "the host died of signal " << WTERMSIG(exit.status) << "\n" << text;
  const bool passed = WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0;
  EXPECT_TRUE(passed) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(EndedBy, SessionCloseRace, ::testing::Values("close", "read_to_end"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quor::testing
