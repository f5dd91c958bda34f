// Runs that do not end on their own: the deadline and cancellation kill the whole process group,
// grandchildren included, and the child is reaped.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "process/process_fixture.h"
#include "runtime/process/child_process.h"

namespace quor::runtime::process::testing {
namespace {

using asio::experimental::awaitable_operators::operator||;
using std::chrono::milliseconds;

// Reads whitespace-separated integers until the first token that is not a number. Empty text gives
// an empty vector, which the callers' emptiness and size checks then catch.
std::vector<long> pids_in(const std::string& text) {
  std::vector<long> pids;
  std::istringstream stream(text);
  for (long pid; stream >> pid;) pids.push_back(pid);
  return pids;
}

TEST_F(ChildProcessTest, DeadlineKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;  // prints the pids to check, the leader's first
    std::optional<std::string> input;
  };
  // Each case keeps the run from ending on its own in a different way: a grandchild holding
  // stdout, a leader that is already gone while its grandchild holds the pipe, a leader with both
  // outputs closed, and a 4 MiB input, far more than a pipe buffers, that the child never reads.
  const std::vector<Case> cases = {
      {"grandchild holds the pipe", "echo $$; sleep 100 & echo $!; sleep 100", std::nullopt},
      {"leader exited, grandchild holds the pipe", "echo $$; sleep 100 & echo $!; exit 0",
       std::nullopt},
      {"outputs closed, still running", "echo $$; exec >&- 2>&-; sleep 100", std::nullopt},
      {"input never read", "echo $$; exec sleep 100", std::string(4 * 1024 * 1024, 'x')},
  };
  for (const Case& c : cases) {
    ChildSpec spec = shell(c.script);
    spec.input = c.input;
    // 300 ms is far shorter than any script's `sleep 100`, so only the deadline can end these
    // runs.
    spec.time_limit = milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run(std::move(spec));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.end, RunEnd::timed_out) << c.name;
    // The 20 s bound is loose on purpose: it only catches a run that waited on the child's sleep
    // instead of the deadline.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name << ": the run outlived its deadline";
    // The scripts print `$$` first, so pids[0] is the shell that leads the group. Later pids are
    // background children of that shell, not of this process, which is why only the leader is
    // checked with reaped_soon.
    const auto pids = pids_in(result.out.bytes);
    ASSERT_FALSE(pids.empty()) << c.name;
    EXPECT_TRUE(reaped_soon(pids[0])) << c.name << ": leader " << pids[0] << " not reaped";
    for (long pid : pids) EXPECT_TRUE(gone_soon(pid)) << c.name << ": " << pid << " survived";
  }
}

// A run that ends well inside its limit must come back as exited with all its output, so the
// deadline timer must neither fire nor cut the capture.
TEST_F(ChildProcessTest, DeadlineLeavesAFinishedRunAlone) {
  ChildSpec spec = shell("sleep 0.2; echo done");
  spec.time_limit = std::chrono::seconds(30);
  const RunResult result = run(std::move(spec));
  EXPECT_EQ(result.end, RunEnd::exited);
  EXPECT_EQ(result.out.bytes, "done\n");
}

// A file that does not exist yet opens in a failed state, and inserting its buffer yields no text,
// so the result is an empty vector. The polling loop in the cancellation test relies on this.
std::vector<long> pids_in_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return pids_in(text.str());
}

// Writes the pids of the shell and of its background child into `pid_file`, then waits.
ChildSpec waiting_family(const std::filesystem::path& pid_file) {
  // The leader's pid is written first and the background child's is appended second, matching
  // pids[0] and pids[1] in the tests. `wait` keeps the shell alive until its background sleep
  // ends.
  ChildSpec spec = shell("echo $$ > '" + pid_file.string() + "'; sleep 100 & echo $! >> '" +
                         pid_file.string() + "'; wait");
  // 60 s is far longer than the tests wait, so only a lost race or a cancellation ends this run.
  spec.time_limit = std::chrono::seconds(60);
  return spec;
}

// operator|| completes with the first branch to finish and cancels the other. The result's index
// is 0 when the child run finished and 1 when the timer did.
asio::awaitable<std::size_t> race(ChildSpec spec, milliseconds after) {
  auto winner = co_await (run_child(std::move(spec)) || sync::testing::sleep_for(after));
  co_return winner.index();
}

TEST_F(ChildProcessTest, LosingARaceKillsTheGroupAndReapsTheChild) {
  const auto dir = make_temp_dir();
  // Index 1 means the timer won and the child run was the cancelled loser. operator|| completes
  // only after the cancelled branch has completed too, so the pid checks below follow the run's
  // own cleanup.
  EXPECT_EQ(pool_.run(race(waiting_family(dir / "pids"), milliseconds(300))), 1u);

  const auto pids = pids_in_file(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(reaped_soon(pids[0]));
  EXPECT_TRUE(gone_soon(pids[1]));
  std::filesystem::remove_all(dir);
}

TEST_F(ChildProcessTest, CancellationCompletesWithOperationAborted) {
  const auto dir = make_temp_dir();
  // The coroutine and the later emit both run on this strand, because a cancellation_signal must
  // not be emitted concurrently with the operation that uses its slot.
  auto strand = pool_.make_strand();
  asio::cancellation_signal cancel;
  auto running = asio::co_spawn(strand, run_child(waiting_family(dir / "pids")),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Polls for up to 5 s (500 × 10 ms) until both pids are written, so the cancellation lands while
  // the whole family runs. If they never appear, the loop gives up and the size assertion below
  // fails.
  for (int i = 0; i < 500 && pids_in_file(dir / "pids").size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });

  try {
    // await_result rethrows what the future holds. A cancelled run must end in a system_error with
    // operation_aborted, not return a RunResult, hence the ADD_FAILURE on a normal return.
    sync::testing::await_result(running);
    ADD_FAILURE() << "the cancelled run completed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  const auto pids = pids_in_file(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(reaped_soon(pids[0]));
  EXPECT_TRUE(gone_soon(pids[1]));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quor::runtime::process::testing
