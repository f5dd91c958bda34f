#pragma once
// Observe/Health calls timed one by one, and probe threads that make them at a steady pace while
// a bench loads the server, each thread on a connection of its own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_bench.h"
#include "quor/v1/observe.grpc.pb.h"
#include "self_process.h"

namespace quor::bench {

// Milliseconds of one Health call; a failed call ends the bench.
inline double health_call_ms(v1::Observe::Stub& stub,
                             std::chrono::seconds deadline = std::chrono::seconds(30)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  v1::HealthRequest request;
  v1::HealthResponse reply;
  const auto t0 = Clock::now();
  const grpc::Status status = stub.Health(&ctx, request, &reply);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!status.ok()) fail("Health failed: " + status.error_message());
  return ms;
}

// `threads` threads calling Health `per_second` times a second each, from start() until stop().
class HealthProbes {
 public:
  HealthProbes(const std::string& address, int threads, double per_second,
               std::chrono::seconds deadline = std::chrono::seconds(30))
      : per_second_(per_second), deadline_(deadline) {
    for (int i = 0; i < threads; ++i) {
      grpc::ChannelArguments args;
      args.SetInt("quor.bench.health", i + 1);  // a connection of its own
      stubs_.push_back(v1::Observe::NewStub(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
    }
  }
  ~HealthProbes() { stop(); }
  HealthProbes(const HealthProbes&) = delete;
  HealthProbes& operator=(const HealthProbes&) = delete;

  void start() {
    stop();
    stop_ = false;
    for (auto& stub : stubs_) {
      threads_.emplace_back([this, s = stub.get()] { probe(*s); });
    }
  }

  // The milliseconds of every call since start().
  std::vector<double> stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return std::exchange(ms_, {});
  }

 private:
  void probe(v1::Observe::Stub& stub) {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / per_second_));
    auto next = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      const double ms = health_call_ms(stub, deadline_);
      {
        std::lock_guard lock(mu_);
        ms_.push_back(ms);
      }
      next += period;
      if (next < Clock::now()) next = Clock::now();
    }
  }

  const double per_second_;
  const std::chrono::seconds deadline_;
  std::vector<std::unique_ptr<v1::Observe::Stub>> stubs_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> ms_;
};

// The same probes in a child process of the bench (the bench re-executed with "--health-probes"),
// so that what the bench's own clients do (taking gigabytes of replies, say) costs the probes
// nothing and their figures are the server's alone. The child starts probing at "start", and at
// "stop" writes the milliseconds of its calls, one per line, then an empty line.
inline bool is_health_probe_child(int argc, char** argv) {
  return argc == 5 && std::strcmp(argv[1], "--health-probes") == 0;
}

// The child's side: `self --health-probes <address> <threads> <per second>`; the exit status.
inline int serve_health_probes(char** argv) {
  HealthProbes probes(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::chrono::seconds(60));
  char line[64];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    if (std::strncmp(line, "start", 5) == 0) {
      probes.start();
    } else if (std::strncmp(line, "stop", 4) == 0) {
      for (const double ms : probes.stop()) std::printf("%.4f\n", ms);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

class HealthProbeProcess {
 public:
  HealthProbeProcess(const std::string& address, int threads, double per_second)
      : child_({"--health-probes", address, std::to_string(threads), std::to_string(per_second)}) {}

  void start() { child_.say("start"); }
  // The milliseconds of every call since start().
  std::vector<double> stop() {
    child_.say("stop");
    std::vector<double> ms;
    for (std::string line = child_.hear(); !line.empty(); line = child_.hear()) {
      ms.push_back(std::stod(line));
    }
    return ms;
  }

 private:
  SelfProcess child_;
};

}  // namespace quor::bench
