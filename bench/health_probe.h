#pragma once
// Observe/Health calls timed one by one, and probe threads that make them at a steady pace while
// a bench loads the server, each thread on a connection of its own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_bench.h"
#include "quor/v1/observe.grpc.pb.h"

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

}  // namespace quor::bench
