// Child processes: the rate of lines streamed from a child printing 100,000 lines into a bounded
// channel drained by a thread (Google Benchmark), then /bin/true run through the child-process
// module (pipes, own process group, pidfd wait, deadline) against a bare posix_spawn + waitpid of
// it, alternating in the same run. Prints the ratio of the two medians (goal: at most 1.2) and the
// line rate.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "median_reporter.h"
#include "runtime/process/child_process.h"
#include "runtime/sync/bounded_channel.h"

namespace {

using quor::bench::median;

using quor::runtime::process::ChildSpec;
using quor::runtime::process::RunEnd;

constexpr int kStreamedLines = 100000;
constexpr int kTruePairs = 1000;

asio::awaitable<bool> module_true() {
  ChildSpec spec;
  spec.argv = {"/bin/true"};
  auto result = co_await quor::runtime::process::run_child(std::move(spec));
  co_return result.end == RunEnd::exited&& result.status.success();
}

// Bare and module runs alternate, so that the load of a shared machine weighs on both alike.
void compare_true_runs() {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  std::vector<double> bare;
  std::vector<double> module;
  for (int i = 0; i < kTruePairs; ++i) {
    const auto t0 = Clock::now();
    const bool bare_ok = quor::bench::bare_spawn_true();
    const auto t1 = Clock::now();
    const bool module_ok = quor::bench::run_to_end(io, module_true());
    const auto t2 = Clock::now();
    if (!bare_ok || !module_ok) {
      std::fprintf(stderr, "a /bin/true run failed\n");
      return;
    }
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    module.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double b = median(bare);
  const double m = median(module);
  std::printf(
      "/bin/true, median of %d alternating runs: module %.1f us, bare posix_spawn+waitpid "
      "%.1f us, ratio %.2f (goal at most 1.20)\n",
      kTruePairs, m, b, m / b);
}

asio::awaitable<void> stream_loop(benchmark::State& state) {
  for (auto _ : state) {
    quor::runtime::sync::BoundedChannel<std::string> channel(64);
    std::thread receiver([&channel] {
      for (int i = 0; i < kStreamedLines; ++i) {
        if (!channel.recv_blocking()) break;
      }
    });
    ChildSpec spec;
    spec.argv = {"seq", "1", std::to_string(kStreamedLines)};
    auto result = co_await quor::runtime::process::run_child_streaming(
        std::move(spec), quor::runtime::process::send_lines_to(channel));
    receiver.join();
    if (result.end != RunEnd::exited) {
      state.SkipWithError("the streamed run did not exit");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreamedLines);
}

void BM_StreamLines(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, stream_loop(state), asio::detached);
  io.run();
}
BENCHMARK(BM_StreamLines)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

double find(const std::map<std::string, double>& times, const std::string& prefix) {
  for (const auto& [name, value] : times) {
    if (name.rfind(prefix, 0) == 0) return value;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quor::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare_true_runs();
  const double stream = find(reporter.seconds, "BM_StreamLines");
  if (stream > 0) {
    std::printf("streaming %d lines: %.0f lines/s\n", kStreamedLines, kStreamedLines / stream);
  }
  return 0;
}
