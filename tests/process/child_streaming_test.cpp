// Streamed runs: stdout delivered line by line, a slow receiver holding the child back, a stop
// or a failing sink ending the run.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/process_fixture.h"
#include "runtime/process/child_process.h"
#include "runtime/sync/bounded_channel.h"

namespace quor::runtime::process::testing {
namespace {

using std::chrono::milliseconds;
using Channel = sync::BoundedChannel<std::string>;

// Stores the line and returns whether to keep going: true while fewer than `keep_going_for` lines
// are held. With 3, the third line returns false and the run stops.
asio::awaitable<bool> collect(std::vector<std::string>* lines, std::size_t keep_going_for,
                              std::string line) {
  lines->push_back(std::move(line));
  co_return lines->size() < keep_going_for;
}

// `lines` is captured by reference and must outlive the run. The SIZE_MAX default never asks the
// run to stop.
LineSink collector(std::vector<std::string>& lines, std::size_t keep_going_for = SIZE_MAX) {
  return [&lines, keep_going_for](std::string line) {
    return collect(&lines, keep_going_for, std::move(line));
  };
}

TEST_F(ChildProcessTest, StdoutArrivesLineByLine) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  // Each line is delivered with its own terminator, "\r\n" included. A last line without a newline
  // is delivered as it is, a run that prints nothing yields no lines, and a 20,001-byte line
  // arrives whole.
  const std::vector<Case> cases = {
      {"printf 'a\\nb'", {"a\n", "b"}},
      {"true", {}},
      {"printf 'x\\n\\n'", {"x\n", "\n"}},
      {"printf 'a\\r\\nb\\r\\n'", {"a\r\n", "b\r\n"}},
      {"head -c 20000 /dev/zero | tr '\\0' y; echo; echo z",
       {std::string(20000, 'y') + "\n", "z\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const RunResult result = pool_.run(run_child_streaming(shell(c.script), collector(lines)));
    EXPECT_EQ(result.end, RunEnd::exited) << c.script;
    EXPECT_EQ(lines, c.lines) << c.script;
    // Streamed stdout is not also captured in out.bytes.
    EXPECT_TRUE(result.out.bytes.empty()) << c.script;
  }
}

TEST_F(ChildProcessTest, FullChannelHoldsTheChildBack) {
  constexpr int kLines = 50000;  // several times what the pipe holds
  // Capacity 8 against 50,000 lines, and nobody receives until the channel is full.
  Channel channel(8);
  ChildSpec spec;
  spec.argv = {"seq", "1", std::to_string(kLines)};
  auto running =
      asio::co_spawn(pool_.context(), run_child_streaming(std::move(spec), send_lines_to(channel)),
                     asio::use_future);

  // Nobody receives: the channel fills and then the run waits instead of buffering the rest.
  for (int i = 0; i < 500 && channel.size() < channel.capacity(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A further 200 ms with the channel full shows that nothing more is pushed and the run is still
  // in progress.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(channel.size(), channel.capacity());
  // A zero wait that times out means the run has not finished.
  EXPECT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout);

  int received = 0;
  bool in_order = true;
  while (received < kLines) {
    // An empty optional means the channel was closed and drained, which ends the loop early.
    auto line = channel.recv_blocking();
    if (!line) break;
    ++received;
    // `seq` prints "1\n", "2\n" and so on, so line n must be n followed by a newline.
    in_order = in_order && *line == std::to_string(received) + "\n";
  }
  EXPECT_EQ(received, kLines);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(sync::testing::await_result(running).end, RunEnd::exited);
}

TEST_F(ChildProcessTest, ClosedChannelDropsLinesAndTheRunGoesOn) {
  Channel channel(1);
  // Closed before the run starts: the sink drops every line, and the run still goes to the child's
  // exit with stderr captured.
  channel.close();
  ChildSpec spec = shell("seq 1 5000; echo tail >&2");
  const RunResult result = pool_.run(run_child_streaming(std::move(spec), send_lines_to(channel)));
  EXPECT_EQ(result.end, RunEnd::exited);
  EXPECT_EQ(result.err.bytes, "tail\n");
}

TEST_F(ChildProcessTest, SinkStopsAnEndlessChild) {
  std::vector<std::string> lines;
  ChildSpec spec;
  spec.argv = {"yes"};
  const RunResult result = pool_.run(run_child_streaming(std::move(spec), collector(lines, 3)));
  // Stopped by the sink, the run kills the child, so its status is signal 9.
  EXPECT_EQ(result.end, RunEnd::stopped);
  EXPECT_EQ(lines, std::vector<std::string>(3, "y\n"));
  EXPECT_EQ(describe_exit(result.status), "ExitStatus(ExitStatus(signal 9))");
}

TEST_F(ChildProcessTest, DeadlineCountsTheTimeASlowReceiverTakes) {
  Channel channel(1);
  ChildSpec spec;
  spec.argv = {"seq", "1", "1000"};
  // With capacity 1 and no receiver, the second line blocks the sink. The run then ends at the 300
  // ms deadline even though `seq` alone would finish at once.
  spec.time_limit = milliseconds(300);
  const RunResult result = pool_.run(run_child_streaming(std::move(spec), send_lines_to(channel)));
  EXPECT_EQ(result.end, RunEnd::timed_out);
  EXPECT_EQ(channel.size(), 1u);
}

// The first line is the leader's pid: it is recorded, then the sink throws. The unreachable
// co_return is what makes this function a coroutine.
asio::awaitable<bool> fail_after_noting(long* pid, std::string line) {
  *pid = std::stol(line);
  throw std::runtime_error("receiver broke");
  co_return false;
}

TEST_F(ChildProcessTest, SinkExceptionKillsTheGroupAndPropagates) {
  long leader = 0;
  LineSink sink = [&leader](std::string line) { return fail_after_noting(&leader, line); };
  ChildSpec spec = shell("echo $$; sleep 100");
  EXPECT_THROW(pool_.run(run_child_streaming(std::move(spec), std::move(sink))),
               std::runtime_error);
  // A positive pid shows the sink ran before it threw. The leader must still be reaped although
  // the run ended with an exception.
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(reaped_soon(leader));
}

}  // namespace
}  // namespace quor::runtime::process::testing
