// A stop signal at any moment from the first line of the runtime's main on, sent once and then
// again and again as an operator pressing ctrl-c would: before the server exists the runtime ends
// at once, after it the server stops in order; never does a signal end the process itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

using namespace std::chrono_literals;
using StopClock = std::chrono::steady_clock;

// The first thing the runtime's main does is visible from outside: SIGPIPE becomes ignored.
// (What runs before main, the dynamic loader, is out of the process's reach.)
bool main_has_begun(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const std::uint64_t ignored = std::stoull(line.substr(7), nullptr, 16);
      return (ignored & (std::uint64_t{1} << (SIGPIPE - 1))) != 0;
    }
  }
  return false;
}

struct StopCase {
  int signal;
  std::chrono::milliseconds after_main;
};

class StopSignalE2e : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignalE2e, ExitsZeroWhateverTheMoment) {
  const StopCase c = GetParam();
  auto runtime = RuntimeProcess::start();
  const auto until = StopClock::now() + 20s;
  while (!main_has_begun(runtime->pid()) && runtime->running() && StopClock::now() < until) {
  }
  ASSERT_TRUE(runtime->running()) << runtime->stderr_text();
  std::this_thread::sleep_for(c.after_main);

  const auto signalled = StopClock::now();
  std::optional<int> status;
  // The first signal starts the stop; the later ones must not cut it short.
  while (!status && StopClock::now() - signalled < 30s) {
    ::kill(runtime->pid(), c.signal);
    status = runtime->wait_exit(20ms);
  }
  ASSERT_EQ(status, 0) << runtime->stderr_text();
  EXPECT_LT(StopClock::now() - signalled, 10s);
}

INSTANTIATE_TEST_SUITE_P(Moments, StopSignalE2e,
                         ::testing::Values(StopCase{SIGTERM, 0ms}, StopCase{SIGINT, 0ms},
                                           StopCase{SIGTERM, 2ms}, StopCase{SIGTERM, 20ms},
                                           StopCase{SIGINT, 50ms}, StopCase{SIGTERM, 150ms},
                                           StopCase{SIGTERM, 400ms}, StopCase{SIGINT, 1000ms}),
                         [](const auto& info) {
                           return std::string(info.param.signal == SIGINT ? "sigint" : "sigterm") +
                                  "_after_" + std::to_string(info.param.after_main.count()) + "ms";
                         });

}  // namespace
}  // namespace quor::testing
