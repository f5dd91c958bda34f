// Uploads in tiny frames through the real quor_runtime against a bare grpc++ callback server that
// drops the same frames (bare_bulk_service.h, run as a child process of this program), both on
// loopback, in one run. For 1-byte and 64-byte data frames, 1 and 8 uploads at once (each on a
// channel of its own) while one more client calls Observe/Health one call after another on a
// channel of its own. Health is first measured idle on each side.
//
// Prints per side and case: the payload bytes moved per second by all uploads together, the
// total time and the mean time of one upload, and Health's p50, p99 and max meanwhile; then per
// case the runtime's rate beside the bare one, and the rate of 8 uploads beside that of one; and
// per case the CPU time each server spent per MiB of payload (from /proc), which a shared
// machine's load moves less than the rates.
// Every runtime upload is checked by its stored size and digest, every bare one by the bytes and
// messages the sink counted.
//
// Usage: quor_bench_small_frame_uploads [KiB per upload in 1-byte frames, default 64]
//                                       [KiB per upload in 64-byte frames, default 2048]
//                                       [uploads at once, default 8]

#include <grpcpp/grpcpp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_bulk_service.h"
#include "bare_process.h"
#include "health_probe.h"
#include "latency_figures.h"
#include "loopback_bench.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_harness.h"

namespace {

using quor::bench::bench_envelope;
using quor::bench::Clock;
using quor::bench::fail;
using quor::bench::health_call_ms;
using quor::bench::Latency;
using quor::bench::latency_of;
using quor::bench::seconds_since;

// A channel with a connection of its own: channels with equal arguments may share one.
std::shared_ptr<grpc::Channel> own_channel(const std::string& address, int tag) {
  grpc::ChannelArguments args;
  args.SetInt("quor.bench.small_frames", tag);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

struct Side {
  const char* name;
  bool bare;
  std::string address;
  pid_t pid;
};

// CPU seconds (user and system) the process has used so far: on a shared machine the server's
// CPU per frame moves less than its wall-clock figures.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One upload of `payload` in frames of `frame` bytes, checked; the runtime's copy is removed.
void upload(const Side& side, quor::v1::PayloadTransfer::Stub& stub, const std::string& payload,
            const std::string& digest, std::size_t frame_bytes) {
  const std::string uri = quor::bench::verified_upload(stub, side.bare, payload, digest,
                                                       frame_bytes, std::string(side.name));
  if (!side.bare) quor::bench::delete_payload(stub, uri);
}

Latency idle_health(const Side& side) {
  auto stub = quor::v1::Observe::NewStub(own_channel(side.address, 1000));
  for (int i = 0; i < 50; ++i) health_call_ms(*stub);  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) ms.push_back(health_call_ms(*stub));
  return latency_of(std::move(ms));
}

struct Figures {
  double bytes_per_second = 0;
  double seconds = 0;
  double mean_upload_seconds = 0;
  // The server's CPU time per MiB of payload.
  double cpu_seconds_per_mib = 0;
  Latency health;
};

Figures run_case(const Side& side, std::size_t uploads, std::size_t frame_bytes,
                 const std::string& payload, const std::string& digest) {
  std::vector<std::unique_ptr<quor::v1::PayloadTransfer::Stub>> stubs;
  for (std::size_t i = 0; i < uploads; ++i) {
    stubs.push_back(quor::v1::PayloadTransfer::NewStub(own_channel(side.address, int(i))));
    // Connects the channel, and warms both ends up.
    const std::string head = payload.substr(0, 4096);
    upload(side, *stubs.back(), head, "sha256:" + quor::runtime::security::sha256_hex(head),
           frame_bytes);
  }
  auto health = quor::v1::Observe::NewStub(own_channel(side.address, 1000));
  health_call_ms(*health);

  std::atomic<std::size_t> running{uploads};
  std::vector<double> seconds(uploads);
  std::barrier start(static_cast<std::ptrdiff_t>(uploads + 1));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < uploads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      upload(side, *stubs[i], payload, digest, frame_bytes);
      seconds[i] = seconds_since(t0);
      --running;
    });
  }
  std::vector<double> health_ms;
  const double cpu0 = cpu_seconds(side.pid);
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  while (running.load() > 0) health_ms.push_back(health_call_ms(*health));
  for (auto& t : threads) t.join();
  Figures out;
  out.seconds = seconds_since(t0);
  out.cpu_seconds_per_mib = (cpu_seconds(side.pid) - cpu0) /
                            (static_cast<double>(payload.size() * uploads) / quor::bench::kMiB);
  out.bytes_per_second = static_cast<double>(payload.size() * uploads) / out.seconds;
  for (double s : seconds) out.mean_upload_seconds += s / static_cast<double>(uploads);
  out.health = latency_of(std::move(health_ms));
  return out;
}

struct Case {
  std::size_t frame_bytes;
  std::size_t uploads;
  std::size_t payload_bytes;
  Figures runtime;
  Figures bare;
};

void print_figures(const char* side, const Case& c, const Figures& f) {
  std::printf(
      "%-7s %3zu-byte frames x %zu: %8.1f KiB/s  total %6.2f s  one upload %6.2f s  "
      "server CPU %7.2f s/MiB  Health p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms (%zu calls)\n",
      side, c.frame_bytes, c.uploads, f.bytes_per_second / 1024, f.seconds, f.mean_upload_seconds,
      f.cpu_seconds_per_mib, f.health.p50, f.health.p99, f.health.max, f.health.calls);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bare") {
    quor::bench::BareBulkService service("");
    grpc::ServerBuilder builder;
    return quor::bench::serve_bare(builder, service);
  }
  const std::size_t one_byte_kib = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t sixty_four_kib = argc > 2 ? std::stoul(argv[2]) : 2048;
  const std::size_t many = argc > 3 ? std::max<std::size_t>(2, std::stoul(argv[3])) : 8;

  quor::bench::BareProcess bare_server(argv[0]);
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  const std::vector<Side> sides{{"runtime", false, runtime->address(), runtime->pid()},
                                {"bare", true, bare_server.address(), bare_server.pid()}};

  std::printf("%u cores; every upload on a channel of its own, Health on one more\n",
              std::thread::hardware_concurrency());
  std::vector<Latency> idle;
  for (const Side& side : sides) {
    idle.push_back(idle_health(side));
    std::printf("%-7s idle Health p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms (%zu calls)\n",
                side.name, idle.back().p50, idle.back().p99, idle.back().max, idle.back().calls);
  }

  std::vector<Case> cases;
  for (const std::size_t frame_bytes : {std::size_t{1}, std::size_t{64}}) {
    for (const std::size_t uploads : {std::size_t{1}, many}) {
      cases.push_back(
          {frame_bytes, uploads, (frame_bytes == 1 ? one_byte_kib : sixty_four_kib) << 10, {}, {}});
    }
  }
  for (Case& c : cases) {
    std::string payload(c.payload_bytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    const std::string digest = "sha256:" + quor::runtime::security::sha256_hex(payload);
    c.runtime = run_case(sides[0], c.uploads, c.frame_bytes, payload, digest);
    print_figures("runtime", c, c.runtime);
    c.bare = run_case(sides[1], c.uploads, c.frame_bytes, payload, digest);
    print_figures("bare", c, c.bare);
  }

  std::printf("\nsummary (%zu KiB per upload in 1-byte frames, %zu KiB in 64-byte frames)\n",
              one_byte_kib, sixty_four_kib);
  std::printf("idle Health p99: runtime %.2f ms, bare %.2f ms\n", idle[0].p99, idle[1].p99);
  for (const Case& c : cases) {
    std::printf(
        "  %3zu-byte x %zu: runtime %8.1f KiB/s  bare %8.1f KiB/s  ratio %.2f   "
        "CPU s/MiB runtime %7.2f  bare %7.2f   Health p99 runtime %7.2f ms  bare %7.2f ms\n",
        c.frame_bytes, c.uploads, c.runtime.bytes_per_second / 1024, c.bare.bytes_per_second / 1024,
        c.runtime.bytes_per_second / c.bare.bytes_per_second, c.runtime.cpu_seconds_per_mib,
        c.bare.cpu_seconds_per_mib, c.runtime.health.p99, c.bare.health.p99);
  }
  for (std::size_t i = 0; i + 1 < cases.size(); i += 2) {
    std::printf("  %3zu-byte frames, %zu at once / one alone: runtime %.2f  bare %.2f\n",
                cases[i].frame_bytes, cases[i + 1].uploads,
                cases[i + 1].runtime.bytes_per_second / cases[i].runtime.bytes_per_second,
                cases[i + 1].bare.bytes_per_second / cases[i].bare.bytes_per_second);
  }
  runtime->stop();
  return 0;
}
