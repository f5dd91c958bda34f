// Ability execution: a command ability running /bin/true through execute_native (binding
// resolution, command preparation, the child-process module) against a bare posix_spawn +
// waitpid of /bin/true, alternating in the same run, reported as the ratio of the two medians
// (goal: at most 1.2); then the streamed execution of a child printing 100,000 lines into a
// bounded channel drained by a thread (Google Benchmark), reported in lines per second.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "median_reporter.h"
#include "quor/v1/capability.pb.h"
#include "runtime/sync/bounded_channel.h"
#include "services/capability/capability_state.h"
#include "services/execution/native_execution.h"
#include "services/execution/stream_execution.h"
#include "services/service_states.h"
#include "state/runtime_state.h"

namespace {

using quor::bench::median;

using quor::runtime::RuntimeContext;
using quor::runtime::execution::NativeStreamItem;

constexpr int kStreamedLines = 100000;
constexpr int kTruePairs = 1000;

// A context whose node "n1" has `ability` activated, bound to `command`.
struct BenchRuntime {
  BenchRuntime(const std::string& ability, const std::string& command) {
    quor::runtime::RuntimeConfig config;
    // No shared rate window may refuse the streamed runs.
    config.rate_limit_per_window = 1u << 30;
    ctx = {quor::runtime::kRuntimeVersion, quor::runtime::make_runtime_state(config),
           std::make_shared<quor::runtime::SystemClock>(), pool.get_executor(),
           pool.get_executor()};
    quor::bench::put_activated_ability(*ctx.state, "acme", "n1", ability,
                                       {{"quor.exec.command", command}});
  }

  asio::thread_pool pool{1};
  RuntimeContext ctx;
};

asio::awaitable<bool> native_true(const RuntimeContext& ctx) {
  auto result =
      co_await quor::runtime::execution::execute_native(ctx, "n1", "truth", "run", std::string());
  const auto* executed = std::get_if<quor::runtime::execution::Executed>(&result);
  co_return executed != nullptr && executed->outcome.state == 5;
}

// Bare and native runs alternate, so that the load of a shared machine weighs on both alike.
void compare_true_runs() {
  using Clock = std::chrono::steady_clock;
  BenchRuntime runtime("truth", "/bin/true");
  asio::io_context io;
  std::vector<double> bare;
  std::vector<double> native;
  for (int i = 0; i < kTruePairs; ++i) {
    const auto t0 = Clock::now();
    const bool bare_ok = quor::bench::bare_spawn_true();
    const auto t1 = Clock::now();
    const bool native_ok = quor::bench::run_to_end(io, native_true(runtime.ctx));
    const auto t2 = Clock::now();
    if (!bare_ok || !native_ok) {
      std::fprintf(stderr, "a /bin/true run failed\n");
      return;
    }
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    native.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double b = median(bare);
  const double n = median(native);
  std::printf(
      "/bin/true, median of %d alternating runs: execute_native %.1f us, bare "
      "posix_spawn+waitpid %.1f us, ratio %.2f (goal at most 1.20)\n",
      kTruePairs, n, b, n / b);
}

asio::awaitable<void> stream_loop(benchmark::State& state, const RuntimeContext& ctx) {
  for (auto _ : state) {
    quor::runtime::sync::BoundedChannel<NativeStreamItem> channel(64);
    int lines = 0;
    bool completed = false;
    std::thread receiver([&channel, &lines, &completed] {
      while (auto item = channel.recv_blocking()) {
        if (item->final) {
          completed = item->state == 5;
          return;
        }
        ++lines;
      }
    });
    co_await quor::runtime::execution::execute_native_stream(
        ctx, quor::runtime::execution::send_items_to(channel), "n1", "lines", "run", std::string());
    receiver.join();
    if (!completed || lines != kStreamedLines) {
      state.SkipWithError("the streamed run did not deliver every line");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreamedLines);
}

void BM_StreamedExecution(benchmark::State& state) {
  BenchRuntime runtime("lines", "seq 1 " + std::to_string(kStreamedLines));
  asio::io_context io;
  asio::co_spawn(io, stream_loop(state, runtime.ctx), asio::detached);
  io.run();
}
BENCHMARK(BM_StreamedExecution)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quor::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare_true_runs();
  const auto stream = reporter.seconds.find("BM_StreamedExecution");
  if (stream != reporter.seconds.end() && stream->second > 0) {
    std::printf("streamed execution of %d lines: %.0f lines/s\n", kStreamedLines,
                kStreamedLines / stream->second);
  }
  return 0;
}
