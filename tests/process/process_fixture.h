#pragma once
// Shared by the child-process tests: a pool like the runtime's, SIGPIPE ignored as the runtime
// does it, shell-command specs, and checks on processes by pid.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/process/child_process.h"
#include "sync/pool.h"

namespace quor::runtime::process::testing {

using sync::testing::Pool;

class ChildProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  RunResult run(ChildSpec spec) { return pool_.run(run_child(std::move(spec))); }

  Pool pool_;
};

inline ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

// True once the process is gone or only a zombie waiting for a reaper outside this test.
inline bool gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Killing is asynchronous; gives the kernel a moment to finish the job.
inline bool gone_soon(long pid) {
  for (int i = 0; i < 200; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once `pid`, a child of this process, has been reaped (by the module, not by this check).
inline bool reaped_soon(long pid) {
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quor-process-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace quor::runtime::process::testing
