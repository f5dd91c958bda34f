// Health latency while retention sweeps free memory, on a runtime with one malloc arena.
//
// A real quor_runtime on loopback with MALLOC_ARENA_MAX=1 (every allocation shares one arena
// and its lock) and QUOR_STREAM_RETENTION_MS=1500 (a sweep every 1.5 s). One thread probes
// Observe/Health on a connection of its own at 100 calls/s through four phases of one run:
//   idle     Health alone;
//   sweeps   plus stream clients, each ending a session of 8 DATA frames of 16 KiB every 100 ms
//            (about 5 MiB of sessions a second with 4 clients), which the sweeper removes 1.5 to
//            3 s after they end: every sweep frees a few MiB while the load goes on;
//   fill     200 sessions of 16 DATA frames of 64 KiB open and fill, held open (the heap grows
//            by about 200 MiB);
//   removal  they end together and are swept together (about 200 MiB removed at once); the
//            probes go on for 3 s after the sweep.
// Prints Health p50/p99/max and the calls over 50 and 100 ms per phase, the runtime's resident
// memory: idle, at its highest during the sweeps, once their sessions are swept, with the 200
// sessions and after their removal, and how far Health's max during the removal lies above idle.
//
// Usage: quor_bench_heap_release [seconds per phase, default 30] [stream clients, default 4]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "health_probe.h"
#include "latency_figures.h"
#include "loopback_bench.h"
#include "process_figures.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/stream.grpc.pb.h"
#include "stream_sessions.h"
#include "support/e2e_harness.h"

namespace {

using namespace quor::bench;

constexpr double kHealthPerSecond = 100;
constexpr auto kSessionPeriod = std::chrono::milliseconds(100);
constexpr int kLoadFrames = 8;
constexpr std::size_t kLoadFrameBytes = 16 * 1024;
constexpr int kRemovedSessions = 200;
constexpr int kRemovedFrames = 16;
constexpr std::size_t kRemovedFrameBytes = 64 * 1024;

std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// Waits (at most 30 s) until the runtime lists no session.
void wait_swept(quor::v1::Stream::Stub& stub) {
  const auto t0 = Clock::now();
  while (listed_sessions(stub) > 0) {
    if (seconds_since(t0) > 30) fail("sessions were not swept within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Prints a phase's figures and returns its max.
double print_health(const char* phase, std::vector<double> ms) {
  if (ms.empty()) fail("no Health call in a phase");
  const auto over = [&](double limit) {
    return std::count_if(ms.begin(), ms.end(), [limit](double m) { return m > limit; });
  };
  const Latency f = latency_of(ms);
  std::printf("%-8s %7zu %8.2f %8.2f %8.2f %8td %8td\n", phase, f.calls, f.p50, f.p99, f.max,
              over(50), over(100));
  std::fflush(stdout);
  return f.max;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  if (seconds <= 0 || seconds > 600 || clients < 1 || clients > 64) {
    fail("usage: quor_bench_heap_release [seconds per phase 0..600] [stream clients 1..64]");
  }

  quor::testing::RuntimeOptions options;
  options.env["MALLOC_ARENA_MAX"] = "1";
  options.env["QUOR_STREAM_RETENTION_MS"] = "1500";
  auto runtime = quor::testing::RuntimeProcess::start(std::move(options));
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  const pid_t pid = runtime->pid();
  auto streams = quor::v1::Stream::NewStub(runtime->channel());
  HealthProbes health(runtime->address(), 1, kHealthPerSecond);
  const std::string load_chunk = random_bytes(kLoadFrameBytes);
  const std::string removed_chunk = random_bytes(kRemovedFrameBytes);

  // Warm-up: one batch of load sessions comes and goes, so idle includes the connection's
  // buffers.
  for (int i = 0; i < 20; ++i) {
    end_one_session(*streams, "warm-" + std::to_string(i), kLoadFrames, load_chunk);
  }
  wait_swept(*streams);

  std::printf(
      "quor_runtime with MALLOC_ARENA_MAX=1, stream retention 1500 ms, %u cores; %.0f s per "
      "phase, %d stream clients\n",
      std::thread::hardware_concurrency(), seconds, clients);
  std::printf("%-8s %7s %8s %8s %8s %8s %8s\n", "phase", "Health", "p50 ms", "p99 ms", "max ms",
              ">50 ms", ">100 ms");

  const auto phase_time = std::chrono::duration<double>(seconds);
  health.start();
  std::this_thread::sleep_for(phase_time);
  const double idle_max = print_health("idle", health.stop());
  const double idle_mib = resident_mib(pid);

  std::atomic<bool> stop{false};
  std::atomic<double> peak_mib{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto next = Clock::now();
      for (int n = 0; !stop; ++n) {
        end_one_session(*streams, "load-" + std::to_string(c) + "-" + std::to_string(n),
                        kLoadFrames, load_chunk);
        next += kSessionPeriod;
        std::this_thread::sleep_until(next);
        if (next < Clock::now()) next = Clock::now();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      peak_mib = std::max(peak_mib.load(), resident_mib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  health.start();
  std::this_thread::sleep_for(phase_time);
  stop = true;
  print_health("sweeps", health.stop());
  for (auto& t : threads) t.join();
  wait_swept(*streams);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double swept_mib = resident_mib(pid);

  // Held open while they fill, so that they end, and are swept, together.
  health.start();
  std::vector<std::unique_ptr<OpenSession>> removed;
  for (int i = 0; i < kRemovedSessions; ++i) {
    removed.push_back(
        open_session(*streams, "removed-" + std::to_string(i), kRemovedFrames, removed_chunk));
  }
  print_health("fill", health.stop());
  const double with_mib = resident_mib(pid);
  health.start();
  for (auto& s : removed) end_session(*s);
  removed.clear();
  wait_swept(*streams);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double removal_max = print_health("removal", health.stop());
  const double removed_mib = resident_mib(pid);

  std::printf(
      "runtime resident: idle %.1f MiB, highest during sweeps %.1f MiB, once swept %.1f MiB; "
      "with %d sessions of %d x 64 KiB %.1f MiB, after their removal %.1f MiB (%.0f%% of "
      "idle)\n",
      idle_mib, peak_mib.load(), swept_mib, kRemovedSessions, kRemovedFrames, with_mib, removed_mib,
      100.0 * removed_mib / idle_mib);
  std::printf("Health max during the removal: %+.1f ms against idle\n", removal_max - idle_max);
  if (runtime->stop() != 0) fail("runtime did not stop cleanly: " + runtime->stderr_text());
  return 0;
}
