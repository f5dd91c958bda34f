// Ability execution: a command ability running /bin/true through execute_native (binding
// resolution, command preparation, the child-process module) against a bare posix_spawn +
// waitpid of /bin/true, alternating in the same run, reported as the ratio of the two medians
// (goal: at most 1.2); then the streamed execution of a child printing 100,000 lines into a
// bounded channel drained by a thread (Google Benchmark), reported in lines per second.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

#include "median_reporter.h"
#include "quor/v1/capability.pb.h"
#include "runtime/sync/bounded_channel.h"
#include "services/capability/capability_state.h"
#include "services/execution/native_execution.h"
#include "services/execution/stream_execution.h"
#include "services/service_states.h"
#include "state/runtime_state.h"

extern char** environ;

namespace {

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
    bind(ability, command);
  }

  void bind(const std::string& ability, const std::string& command) {
    auto descriptor = std::make_shared<quor::v1::CapabilityDescriptor>();
    descriptor->set_name(ability);
    descriptor->set_version("1.0.0");
    quor::runtime::capability::CapabilityPackage package;
    package.tenant_id = "acme";
    package.descriptor = std::move(descriptor);
    package.metadata = {{"quor.exec.command", command}};
    auto& capability = *ctx.state->capability;
    capability.packages.insert_or_assign({"pkg-" + ability, "1.0.0"}, std::move(package));
    quor::runtime::CapabilityInstall install;
    install.install_id = "install-" + ability;
    install.tenant_id = "acme";
    install.node_id = "n1";
    install.package_id = "pkg-" + ability;
    install.ability_name = ability;
    install.version = "1.0.0";
    install.state = quor::runtime::kInstallActivated;
    const std::string id = install.install_id;
    capability.install_index.insert_or_assign({"n1", ability}, {id});
    capability.installs.insert_or_assign(id, std::move(install));
  }

  asio::thread_pool pool{1};
  RuntimeContext ctx;
};

bool bare_spawn_true() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

asio::awaitable<bool> native_true(const RuntimeContext& ctx) {
  auto result =
      co_await quor::runtime::execution::execute_native(ctx, "n1", "truth", "run", std::string());
  const auto* executed = std::get_if<quor::runtime::execution::Executed>(&result);
  co_return executed != nullptr && executed->outcome.state == 5;
}

bool native_spawn_true(asio::io_context& io, const RuntimeContext& ctx) {
  bool ok = false;
  asio::co_spawn(io, native_true(ctx),
                 [&ok](std::exception_ptr error, bool completed) { ok = !error && completed; });
  io.restart();
  io.run();
  return ok;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
    const bool bare_ok = bare_spawn_true();
    const auto t1 = Clock::now();
    const bool native_ok = native_spawn_true(io, runtime.ctx);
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
