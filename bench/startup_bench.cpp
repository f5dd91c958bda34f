// Start-up time of quor_runtime until it serves its first call (Observe/Health when routed,
// else any call answered), and the resident memory of the idle process afterwards.

#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/e2e_harness.h"

namespace {

// Returns the VmRSS value from /proc/<pid>/status, which the kernel gives in kB; stol skips the
// spaces after the label and stops at the unit. Returns -1 if the file cannot be read or has no
// such line.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool first_call(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Wait-for-ready makes the call queue while the channel is still connecting instead of failing
  // at once, so the wait covers start-up, up to the 20 s deadline.
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&ctx, "/quor.v1.Observe/Health", grpc::StubOptions(), &request, &reply,
                 [&](grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   done = true;
                   cv.notify_one();
                 });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // Any other status counts as served, so UNIMPLEMENTED from a runtime that does not route this
  // method still ends the wait.
  return status.error_code() != grpc::StatusCode::UNAVAILABLE &&
         status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  std::vector<double> startup_ms;
  std::vector<long> rss;
  for (int i = 0; i < kRuns; ++i) {
    // The clock starts before the process is launched, so the time includes the spawn.
    const auto t0 = std::chrono::steady_clock::now();
    auto p = quor::testing::RuntimeProcess::start();
    if (!first_call(p->channel())) {
      std::fprintf(stderr, "runtime did not serve\n%s", p->stderr_text().c_str());
      return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    startup_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up allocations settle
    rss.push_back(rss_kib(p->pid()));
    p->stop();
  }
  // Each vector is sorted on its own, so with kRuns of 5, index 2 is that vector's median and need
  // not come from the same run as the other median.
  std::sort(startup_ms.begin(), startup_ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("start-up to first served call: median %.1f ms (min %.1f, max %.1f) over %d runs\n",
              startup_ms[kRuns / 2], startup_ms.front(), startup_ms.back(), kRuns);
  std::printf("idle resident memory: median %ld KiB (min %ld, max %ld)\n", rss[kRuns / 2],
              rss.front(), rss.back());
  return 0;
}
