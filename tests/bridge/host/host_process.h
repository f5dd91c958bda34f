#pragma once
// A host process of its own: this test binary started again with one disabled case selected, so
// that the case runs where the loaded library is alone with the process (its first load, the only
// user of gRPC), and an abort ends that process rather than the suite.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quor::testing {

struct ChildExit {
  bool finished = false;  // false: still running at the deadline (then killed)
  int status = 0;
};

// Runs `test_case` (the full "Suite.DISABLED_Name") in a child with the parent's environment plus
// `extra_env` ("NAME=value"), its output in `output`, and waits for it (bounded by `limit`).
inline ChildExit run_host_case(const std::string& test_case,
                               const std::vector<std::string>& extra_env,
                               const std::filesystem::path& output,
                               std::chrono::seconds limit = std::chrono::minutes(3)) {
  std::vector<std::string> env_texts;
  for (char** var = environ; *var != nullptr; ++var) {
    // The parent's sharding or output settings would select or redirect the host's one case.
    if (!std::string_view(*var).starts_with("GTEST_")) env_texts.emplace_back(*var);
  }
  env_texts.insert(env_texts.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_case;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{exe.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return {};

  ChildExit exit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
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

// The child ended by itself, with status 0, and its one case passed; `text` is its output.
inline void expect_host_passed(const ChildExit& exit, const std::string& text) {
  ASSERT_TRUE(exit.finished) << "the host hung\n" << text;
  const bool killed = WIFSIGNALED(exit.status);
  ASSERT_FALSE(killed) << "the host died of signal " << WTERMSIG(exit.status) << "\n" << text;
  const bool passed = WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0;
  EXPECT_TRUE(passed) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace quor::testing
