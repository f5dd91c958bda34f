// Invoke through the runtime's whole gRPC stack, driven by h2load, each figure beside the bare
// echo service answering the same request bytes in the same run:
// 1. 10,000 concurrent InvokeAsync of an ability bound to `sleep 1`: accepted calls per second,
//    the time until every invocation is terminal and how many completed, the process's resident
//    memory and thread count before, at their peak and after.
// 2. Invoke of an unbound ability (the in-memory path) at 512 concurrent streams: calls per
//    second and p50/p99 latency, alternating runtime and echo rounds.
// 3. Invoke with an idempotency key answered from the stored result: calls per second (no new
//    invocation may be recorded).
// The runtime is hosted in this process (see in_process_runtime.h) with the rate limit raised:
// the default quota (10,000 calls a minute per tenant and principal) would refuse h2load's one
// repeated request within a second and the figure would be that of the refusal.
//
// Usage: quor_bench_invoke [requests per round, default 100000] [rounds, default 3]
//                          [phases, default "async,invoke,replay"]

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "h2load_run.h"
#include "in_process_runtime.h"
#include "quor/v1/capability.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "services/capability/capability_state.h"
#include "services/invocation/invocation_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTenant = "bench";
constexpr const char* kNode = "node-a";
constexpr const char* kInvoke = "/quor.v1.Invocation/Invoke";
constexpr const char* kInvokeAsync = "/quor.v1.Invocation/InvokeAsync";
constexpr long kAsyncCalls = 10000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// VmRSS (KiB) and Threads of this process.
std::pair<long, long> rss_kib_and_threads() {
  long rss = -1;
  long threads = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}

// The node every call names, registered as a client would; it offers the function "run".
void register_node(quor::bench::InProcessRuntime& rt) {
  auto stub = quor::v1::ControlPlane::NewStub(rt.channel());
  quor::v1::RegisterNodeRequest request;
  request.mutable_envelope()->set_tenant_id(kTenant);
  request.set_node_id(kNode);
  request.add_abilities("echo");
  request.add_abilities("sleeper");
  request.add_functions("run");
  grpc::ClientContext ctx;
  quor::v1::RegisterNodeResponse reply;
  if (!stub->RegisterNode(&ctx, request, &reply).ok() || reply.has_error()) {
    fail("RegisterNode failed");
  }
}

template <typename Request>
Request request_for(const std::string& ability, const std::string& key = "") {
  Request r;
  r.mutable_envelope()->set_tenant_id(kTenant);
  r.mutable_envelope()->set_idempotency_key(key);
  r.mutable_target()->set_node_id(kNode);
  r.mutable_target()->set_ability_name(ability);
  r.set_function_name("run");
  r.set_arguments("{}");
  return r;
}

quor::v1::InvokeResponse invoke_once(quor::bench::InProcessRuntime& rt,
                                     const quor::v1::InvokeRequest& request) {
  auto stub = quor::v1::Invocation::NewStub(rt.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  quor::v1::InvokeResponse reply;
  const grpc::Status status = stub->Invoke(&ctx, request, &reply);
  if (!status.ok()) fail("Invoke failed: " + status.error_message());
  if (reply.state() != 5 || reply.has_error()) {
    fail("Invoke did not complete: " + reply.error().code() + " " + reply.error().message());
  }
  return reply;
}

struct Counts {
  std::size_t total = 0;
  std::size_t terminal = 0;
  std::size_t completed = 0;
};

Counts invocation_counts(quor::runtime::RuntimeState& state) {
  Counts counts;
  state.invocation->invocations.for_each_read([&](const auto&, const auto& record) {
    ++counts.total;
    if (quor::runtime::is_terminal_invocation_state(record.state)) ++counts.terminal;
    if (record.state == quor::runtime::kInvocationCompleted) ++counts.completed;
  });
  return counts;
}

quor::bench::H2loadFigures h2load(int port, const char* method, const std::filesystem::path& body,
                                  long requests, int clients, int streams,
                                  const std::filesystem::path& work) {
  auto figures = quor::bench::run_h2load(port, method, body, requests, clients, streams, 4, work);
  if (!figures.ok) fail("h2load run failed:\n" + figures.output);
  return figures;
}

void async_burst(quor::bench::InProcessRuntime& rt, const std::filesystem::path& work) {
  const auto body = work / "invoke_async.bin";
  quor::bench::write_grpc_frame(request_for<quor::v1::InvokeAsyncRequest>("sleeper"), body);
  const Counts before_counts = invocation_counts(rt.state());
  const auto [rss_before, threads_before] = rss_kib_and_threads();
  std::atomic<bool> sampling{true};
  std::atomic<long> rss_peak{rss_before};
  std::atomic<long> threads_peak{threads_before};
  std::thread sampler([&] {
    while (sampling) {
      const auto [rss, threads] = rss_kib_and_threads();
      if (rss > rss_peak) rss_peak = rss;
      if (threads > threads_peak) threads_peak = threads;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = Clock::now();
  // 80 connections with 125 calls each: all 10,000 are in flight at once. A run that loses
  // calls is reported, not ended: what was accepted still has to finish.
  const auto accepted =
      quor::bench::run_h2load(rt.runtime_port, kInvokeAsync, body, kAsyncCalls, 80, 125, 4, work);
  const double accept_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Counts counts;
  while (Clock::now() - t0 < std::chrono::minutes(5)) {
    counts = invocation_counts(rt.state());
    if (counts.terminal - before_counts.terminal >= counts.total - before_counts.total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double all_done = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sampling = false;
  sampler.join();
  const auto [rss_after, threads_after] = rss_kib_and_threads();
  const auto echo = h2load(rt.echo_port, kInvokeAsync, body, kAsyncCalls, 80, 125, work);
  if (!accepted.ok) {
    std::printf("InvokeAsync: h2load got %ld of %ld answers in %.1f s:\n%s\n", accepted.succeeded,
                kAsyncCalls, accept_seconds, accepted.output.c_str());
  }
  std::printf(
      "InvokeAsync, %ld concurrent calls of `sleep 1`: %ld answered, %.0f calls/s (bare echo "
      "%.0f calls/s); all terminal after %.1f s: %zu completed, %zu other terminal, %zu "
      "recorded\n",
      kAsyncCalls, accepted.succeeded, accepted.requests_per_second, echo.requests_per_second,
      all_done, counts.completed - before_counts.completed,
      (counts.terminal - before_counts.terminal) - (counts.completed - before_counts.completed),
      counts.total - before_counts.total);
  std::printf(
      "  resident memory %ld KiB before, %ld KiB peak, %ld KiB after (peak %.1f KiB per call); "
      "threads %ld before, %ld peak, %ld after\n",
      rss_before, rss_peak.load(), rss_after,
      static_cast<double>(rss_peak - rss_before) / static_cast<double>(kAsyncCalls), threads_before,
      threads_peak.load(), threads_after);
}

// Rounds of `requests` calls against the runtime and the echo service, alternating; prints each
// round and the best of each side. `check` runs after every runtime round.
template <typename Check>
void compare_rounds(const char* label, quor::bench::InProcessRuntime& rt,
                    const std::filesystem::path& body, long requests, int rounds,
                    const std::filesystem::path& work, Check check) {
  constexpr int kClients = 16;
  constexpr int kStreams = 32;
  h2load(rt.runtime_port, kInvoke, body, requests / 10, kClients, kStreams, work);  // warm-up
  check(requests / 10);
  h2load(rt.echo_port, kInvoke, body, requests / 10, kClients, kStreams, work);
  quor::bench::H2loadFigures best_runtime;
  quor::bench::H2loadFigures best_echo;
  for (int round = 1; round <= rounds; ++round) {
    const auto r = h2load(rt.runtime_port, kInvoke, body, requests, kClients, kStreams, work);
    check(requests);
    const auto e = h2load(rt.echo_port, kInvoke, body, requests, kClients, kStreams, work);
    std::printf(
        "  round %d: runtime %.0f calls/s (p50 %.2f ms, p99 %.2f ms), bare echo %.0f calls/s "
        "(p50 %.2f ms, p99 %.2f ms)\n",
        round, r.requests_per_second, r.p50_ms, r.p99_ms, e.requests_per_second, e.p50_ms,
        e.p99_ms);
    if (r.requests_per_second > best_runtime.requests_per_second) best_runtime = r;
    if (e.requests_per_second > best_echo.requests_per_second) best_echo = e;
  }
  std::printf(
      "%s, %d concurrent streams, best of %d rounds of %ld calls: runtime %.0f calls/s (p99 "
      "%.2f ms), bare echo %.0f calls/s (p99 %.2f ms), ratio %.2f\n",
      label, kClients * kStreams, rounds, requests, best_runtime.requests_per_second,
      best_runtime.p99_ms, best_echo.requests_per_second, best_echo.p99_ms,
      best_runtime.requests_per_second / best_echo.requests_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string phases = argc > 3 ? argv[3] : "async,invoke,replay";
  if (requests < 10 || rounds < 1) fail("usage: quor_bench_invoke [requests] [rounds] [phases]");

  quor::runtime::RuntimeConfig config;
  config.rate_limit_per_window = 2'000'000'000;
  quor::bench::InProcessRuntime rt(config);
  register_node(rt);
  quor::bench::put_activated_ability(rt.state(), kTenant, kNode, "sleeper",
                                     {{"quor.exec.command", "sleep 1"}});
  const auto work = quor::testing::make_temp_dir("quor-invoke-bench");
  std::printf("cores %u; host: runtime on port %d, bare echo on port %d\n",
              std::thread::hardware_concurrency(), rt.runtime_port, rt.echo_port);

  if (phases.find("async") != std::string::npos) async_burst(rt, work);

  const auto unbound = request_for<quor::v1::InvokeRequest>("echo");
  if (invoke_once(rt, unbound).result().find(R"("binding":"none")") == std::string::npos) {
    fail("the unbound Invoke did not take the in-memory path");
  }
  quor::bench::write_grpc_frame(unbound, work / "invoke.bin");
  if (phases.find("invoke") != std::string::npos) {
    compare_rounds("Invoke of an unbound ability", rt, work / "invoke.bin", requests, rounds, work,
                   [&rt, seen = invocation_counts(rt.state()).completed](long calls) mutable {
                     const std::size_t now = invocation_counts(rt.state()).completed;
                     if (now - seen != static_cast<std::size_t>(calls)) {
                       fail("a round's calls did not all complete");
                     }
                     seen = now;
                   });
  }

  const auto keyed = request_for<quor::v1::InvokeRequest>("echo", "bench-replay-key");
  const std::string first_result = invoke_once(rt, keyed).result();
  const std::size_t recorded = invocation_counts(rt.state()).total;
  if (invoke_once(rt, keyed).result() != first_result ||
      invocation_counts(rt.state()).total != recorded) {
    fail("the keyed Invoke was not replayed");
  }
  quor::bench::write_grpc_frame(keyed, work / "replay.bin");
  if (phases.find("replay") != std::string::npos) {
    compare_rounds("Invoke replayed by its idempotency key", rt, work / "replay.bin", requests,
                   rounds, work, [&rt, total = invocation_counts(rt.state()).total](long) {
                     if (invocation_counts(rt.state()).total != total) {
                       fail("a replay recorded a new invocation");
                     }
                   });
  }
  std::filesystem::remove_all(work);
  return 0;
}
