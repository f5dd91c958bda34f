// Uploads in tiny frames through the real quor_runtime against a bare grpc++ callback server that
// drops the same frames (bare_bulk_service.h, run as a child process of this program), both on
// loopback, in one run. For 1-byte and 64-byte data frames, 1 and 8 uploads at once (each on a
// connection of its own) while one more client calls Observe/Health one call after another on a
// channel of its own. Health is first measured idle on each side.
//
// The uploads are written by the raw HTTP/2 client of raw_h2_upload.h, the same bytes to both
// sides: a grpc++ client sends one message per write completion, far fewer a second than the
// clients that make a server's per-frame cost show.
//
// Prints per side and case: the payload bytes moved per second by all uploads together, the
// total time and the mean time of one upload, the frames a second one upload sent, and Health's
// p50, p99 and max meanwhile; then per case the runtime's rate beside the bare one, and the rate
// of 8 uploads beside that of one; and per case the CPU time each server spent per MiB of payload
// (from /proc), which a shared machine's load moves less than the rates.
// Every runtime upload is checked by the size and digest in its reply and, with a grpc++
// GetPayloadMeta, by what the runtime stored; every bare one by the bytes and messages the sink
// counted.
//
// Usage: quor_bench_small_frame_uploads [KiB per upload in 1-byte frames, default 512]
//                                       [KiB per upload in 64-byte frames, default 8192]
//                                       [uploads at once, default 8]
//                                       [frame sizes in bytes, default 1,64]
// Frames of other sizes than 1 byte carry the second argument's KiB per upload: "512 65536 8
// 65536,1048576" compares 64 KiB chunks with 1 MiB ones.

#include <grpcpp/grpcpp.h>
#include <sys/types.h>
#include <time.h>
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
#include "process_figures.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "raw_h2_upload.h"
#include "runtime/security/crypto.h"
#include "support/e2e_harness.h"

namespace {

using quor::bench::bench_envelope;
using quor::bench::Clock;
using quor::bench::cpu_seconds;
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
  int port;
  pid_t pid;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The request stream of one upload: the opening message, then `payload` in data frames of
// `frame_bytes`.
struct UploadBody {
  quor::bench::GrpcMessages messages;
  std::size_t payload_bytes = 0;
  std::string digest;
};

UploadBody upload_body(const std::string& payload, std::size_t frame_bytes) {
  UploadBody body;
  body.payload_bytes = payload.size();
  body.digest = "sha256:" + quor::runtime::security::sha256_hex(payload);
  quor::v1::UploadPayloadRequest frame;
  *frame.mutable_init_body()->mutable_envelope() = bench_envelope();
  frame.mutable_init_body()->set_total_size(static_cast<std::int64_t>(payload.size()));
  body.messages.add(frame.SerializeAsString());
  for (std::size_t at = 0; at < payload.size(); at += frame_bytes) {
    frame.mutable_data_body()->set_data(payload.data() + at,
                                        std::min(frame_bytes, payload.size() - at));
    frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
    body.messages.add(frame.SerializeAsString());
  }
  return body;
}

// One client's connection for uploads and a grpc++ channel to check and remove what they stored.
struct Uploader {
  Uploader(const Side& side, int tag)
      : connection(side.port),
        stub(quor::v1::PayloadTransfer::NewStub(own_channel(side.address(), tag))) {}
  quor::bench::RawH2Connection connection;
  std::unique_ptr<quor::v1::PayloadTransfer::Stub> stub;
};

constexpr auto kUploadDeadline = std::chrono::minutes(10);

// Sends one upload; the reply, which check() then verifies.
quor::v1::UploadPayloadResponse send_upload(const Side& side, Uploader& uploader,
                                            const UploadBody& body) {
  std::string reply_bytes;
  try {
    reply_bytes = uploader.connection.call("/quor.v1.PayloadTransfer/UploadPayload",
                                           body.messages.bytes(), Clock::now() + kUploadDeadline);
  } catch (const std::exception& e) {
    fail(std::string(side.name) + " upload failed: " + e.what());
  }
  quor::v1::UploadPayloadResponse reply;
  if (!reply.ParseFromString(reply_bytes)) fail(std::string(side.name) + ": undecodable reply");
  return reply;
}

// A bare sink must have counted every byte and message sent; the runtime must have stored the
// payload's size and digest, which it then forgets again.
void check(const Side& side, Uploader& uploader, const UploadBody& body,
           const quor::v1::UploadPayloadResponse& reply) {
  if (reply.has_error())
    fail(std::string(side.name) + " upload failed: " + reply.error().message());
  if (side.bare) {
    if (reply.ref().size_bytes() != static_cast<std::int64_t>(body.messages.message_bytes()) ||
        reply.ref().uri() != std::to_string(body.messages.count())) {
      fail("the bare sink did not get every message");
    }
    return;
  }
  if (reply.ref().size_bytes() != static_cast<std::int64_t>(body.payload_bytes) ||
      reply.ref().digest() != body.digest) {
    fail("the runtime stored other bytes: " + reply.ref().digest());
  }
  grpc::ClientContext ctx;
  quor::v1::GetPayloadMetaRequest request;
  *request.mutable_envelope() = bench_envelope();
  request.set_uri(reply.ref().uri());
  quor::v1::GetPayloadMetaResponse meta;
  if (!uploader.stub->GetPayloadMeta(&ctx, request, &meta).ok() || meta.has_error() ||
      meta.ref().size_bytes() != static_cast<std::int64_t>(body.payload_bytes) ||
      meta.ref().digest() != body.digest) {
    fail("the runtime's stored payload differs from its reply");
  }
  quor::bench::delete_payload(*uploader.stub, reply.ref().uri());
}

Latency idle_health(const Side& side) {
  auto stub = quor::v1::Observe::NewStub(own_channel(side.address(), 1000));
  for (int i = 0; i < 50; ++i) health_call_ms(*stub);  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) ms.push_back(health_call_ms(*stub));
  return latency_of(std::move(ms));
}

struct Figures {
  double bytes_per_second = 0;
  double seconds = 0;
  double mean_upload_seconds = 0;
  // Data frames one upload sent per second of its own time, on average.
  double frames_per_second = 0;
  // The share of an upload's time its client thread was on a CPU: near 1, the client sets the pace.
  double client_busy = 0;
  // The server's CPU time per MiB of payload.
  double cpu_seconds_per_mib = 0;
  Latency health;
};

Figures run_case(const Side& side, std::size_t uploads, const UploadBody& body,
                 const UploadBody& warm_up) {
  std::vector<std::unique_ptr<Uploader>> uploaders;
  for (std::size_t i = 0; i < uploads; ++i) {
    uploaders.push_back(std::make_unique<Uploader>(side, int(i)));
    // Sets the connection up, and warms both ends.
    check(side, *uploaders.back(), warm_up, send_upload(side, *uploaders.back(), warm_up));
  }
  auto health = quor::v1::Observe::NewStub(own_channel(side.address(), 1000));
  health_call_ms(*health);

  std::atomic<std::size_t> running{uploads};
  std::vector<double> seconds(uploads);
  std::vector<double> client_cpu(uploads);
  std::vector<quor::v1::UploadPayloadResponse> replies(uploads);
  std::barrier start(static_cast<std::ptrdiff_t>(uploads + 1));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < uploads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      const double cpu0 = thread_cpu_seconds();
      replies[i] = send_upload(side, *uploaders[i], body);
      client_cpu[i] = thread_cpu_seconds() - cpu0;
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
                            (static_cast<double>(body.payload_bytes * uploads) / quor::bench::kMiB);
  for (std::size_t i = 0; i < uploads; ++i) check(side, *uploaders[i], body, replies[i]);
  out.bytes_per_second = static_cast<double>(body.payload_bytes * uploads) / out.seconds;
  for (std::size_t i = 0; i < uploads; ++i) {
    out.mean_upload_seconds += seconds[i] / static_cast<double>(uploads);
    out.client_busy += client_cpu[i] / seconds[i] / static_cast<double>(uploads);
  }
  out.frames_per_second = static_cast<double>(body.messages.count() - 1) / out.mean_upload_seconds;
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
      "%8.0f frames/s  client busy %3.0f%%  server CPU %8.4f s/MiB  Health p50 %6.2f ms  p99 %7.2f "
      "ms  max %7.2f ms "
      "(%zu calls)\n",
      side, c.frame_bytes, c.uploads, f.bytes_per_second / 1024, f.seconds, f.mean_upload_seconds,
      f.frames_per_second, 100 * f.client_busy, f.cpu_seconds_per_mib, f.health.p50, f.health.p99,
      f.health.max, f.health.calls);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bare") {
    quor::bench::BareBulkService service("");
    grpc::ServerBuilder builder;
    return quor::bench::serve_bare(builder, service);
  }
  const std::size_t one_byte_kib = argc > 1 ? std::stoul(argv[1]) : 512;
  const std::size_t larger_kib = argc > 2 ? std::stoul(argv[2]) : 8192;
  const std::size_t many = argc > 3 ? std::max<std::size_t>(2, std::stoul(argv[3])) : 8;
  std::vector<std::size_t> frame_sizes;
  std::istringstream sizes(argc > 4 ? argv[4] : "1,64");
  for (std::string size; std::getline(sizes, size, ',');) frame_sizes.push_back(std::stoul(size));

  quor::bench::BareProcess bare_server;
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  const std::vector<Side> sides{{"runtime", false, runtime->port(), runtime->pid()},
                                {"bare", true, bare_server.port(), bare_server.pid()}};

  std::printf("%u cores; every upload on a connection of its own, Health on one more\n",
              std::thread::hardware_concurrency());
  std::vector<Latency> idle;
  for (const Side& side : sides) {
    idle.push_back(idle_health(side));
    std::printf("%-7s idle Health p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms (%zu calls)\n",
                side.name, idle.back().p50, idle.back().p99, idle.back().max, idle.back().calls);
  }

  std::vector<Case> cases;
  for (const std::size_t frame_bytes : frame_sizes) {
    for (const std::size_t uploads : {std::size_t{1}, many}) {
      cases.push_back(
          {frame_bytes, uploads, (frame_bytes == 1 ? one_byte_kib : larger_kib) << 10, {}, {}});
    }
  }
  for (Case& c : cases) {
    std::string payload(c.payload_bytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    const UploadBody body = upload_body(payload, c.frame_bytes);
    const UploadBody warm_up = upload_body(payload.substr(0, 4096), c.frame_bytes);
    c.runtime = run_case(sides[0], c.uploads, body, warm_up);
    print_figures("runtime", c, c.runtime);
    c.bare = run_case(sides[1], c.uploads, body, warm_up);
    print_figures("bare", c, c.bare);
  }

  std::printf("\nsummary (%zu KiB per upload in 1-byte frames, %zu KiB in larger frames)\n",
              one_byte_kib, larger_kib);
  std::printf("idle Health p99: runtime %.2f ms, bare %.2f ms\n", idle[0].p99, idle[1].p99);
  for (const Case& c : cases) {
    std::printf(
        "  %3zu-byte x %zu: runtime %8.1f KiB/s  bare %8.1f KiB/s  ratio %.2f   "
        "CPU s/MiB runtime %8.4f  bare %8.4f   Health p99 runtime %7.2f ms  bare %7.2f ms\n",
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
