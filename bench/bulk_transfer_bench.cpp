// Bulk data through the real quor_runtime against a bare grpc++ callback generic server doing the
// least the same messages need (bare_bulk_service.h), both on loopback, alternating in one run:
//
//   upload 1 MiB    UploadPayload in 1 MiB data frames
//   upload 64 KiB   UploadPayload in 64 KiB data frames
//   download        DownloadPayload of the whole payload (64 KiB chunks)
//   stream          OpenStream, 64 KiB DATA frames under credits (window 64, 32 more granted by a
//                   CREDIT frame for every 32 ACKs), every frame acknowledged
//   health          unary Observe/Health calls driven by h2load (16 connections of 32 calls),
//                   against a bare echo of the request (needs h2load, package nghttp2-client)
//
// Every transfer is checked: an upload by the runtime's digest and size of what it stored (the
// bare sink by the bytes and messages it counted), a download by comparing every received byte
// with the payload, a stream by the sequence of every ACK and, on the runtime, the byte count of
// the session. Each path keeps the best of its rounds on each side; the order of the two sides
// alternates between rounds, and an upload runs once untimed right before each timed run (see
// Path::writes_files). The bare server is a child process whose allocator keeps freed memory, so
// each side has its own process, allocator and threads. Prints MiB/s (calls/s for health) per round
// with the ratio of that round's pair, the runtime's resident memory after each round (current and
// peak), then per path the best figures with their ratio (runtime / bare) and the median of the
// rounds' ratios, which a machine's noise moves less than the best figures.
//
// Usage: quor_bench_bulk_transfer [MiB per transfer, default 256] [rounds, default 8]
//                                 [paths, default "upload1m,upload64k,download,stream,health"]

#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bare_bulk_service.h"
#include "bare_process.h"
#include "h2load_run.h"
#include "loopback_bench.h"
#include "process_figures.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/stream.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_harness.h"

namespace {

using namespace quor::bench;

using Frame = quor::v1::StreamFrame;
using Kind = quor::v1::StreamFrameKind;

constexpr std::size_t kStreamFrame = 64 * 1024;
constexpr std::uint64_t kWindow = 64;
constexpr std::uint64_t kGrant = 32;

std::string make_payload(std::size_t bytes) {
  std::string out(bytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// ---- the bare server, run as a child process of this program

int serve_bare_bulk(std::size_t bytes) {
  // Steady allocation without giving memory back to the kernel: the bare stack at its best.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const std::string payload = make_payload(bytes);
  quor::bench::BareBulkService service(payload);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(-1);
  return serve_bare(builder, service);
}

// ---- the four paths; each returns the seconds of one verified transfer

// `uri` receives the stored payload's URI (the runtime only).
double upload(quor::v1::PayloadTransfer::Stub& stub, bool bare, const std::string& payload,
              const std::string& digest, std::size_t chunk, std::string* uri = nullptr) {
  const auto t0 = Clock::now();
  std::string stored =
      quor::bench::verified_upload(stub, bare, payload, digest, chunk, bare ? "bare" : "runtime");
  const double seconds = seconds_since(t0);
  if (uri) *uri = std::move(stored);
  return seconds;
}

double download(quor::v1::PayloadTransfer::Stub& stub, const std::string& uri,
                const std::string& payload, std::string& received) {
  received.assign(payload.size(), '\0');
  grpc::ClientContext ctx;
  quor::v1::DownloadPayloadRequest request;
  *request.mutable_envelope() = bench_envelope();
  request.set_uri(uri);
  std::size_t at = 0;
  bool eof = false;
  const auto t0 = Clock::now();
  auto reader = stub.DownloadPayload(&ctx, request);
  quor::v1::DownloadPayloadResponse chunk;
  while (reader->Read(&chunk)) {
    if (eof || chunk.offset() != static_cast<std::int64_t>(at) ||
        at + chunk.data().size() > received.size()) {
      fail("download chunk out of place");
    }
    std::memcpy(received.data() + at, chunk.data().data(), chunk.data().size());
    at += chunk.data().size();
    eof = chunk.eof();
  }
  const grpc::Status status = reader->Finish();
  const double seconds = seconds_since(t0);
  if (!status.ok() || !eof || at != payload.size() || received != payload) {
    fail("download failed: " + status.error_message() + " (" + std::to_string(at) + " bytes)");
  }
  return seconds;
}

double stream(quor::v1::Stream::Stub& stub, const std::string& payload, int round) {
  const std::uint64_t frames = (payload.size() + kStreamFrame - 1) / kStreamFrame;
  const std::string id = "bulk-" + std::to_string(round);
  grpc::ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t acked = 0;
  bool broken = false;
  // DATA frames carry the sequences 2 .. frames + 1 in order, between CREDIT frames.
  std::vector<std::uint64_t> data_sequences;
  data_sequences.reserve(frames);

  const auto t0 = Clock::now();
  auto channel = stub.OpenStream(&ctx);
  std::thread reader([&] {
    Frame reply;
    while (channel->Read(&reply)) {
      std::lock_guard lock(mu);
      if (reply.type() != Kind::ACK || acked >= data_sequences.size() ||
          reply.ack_body().acked_through_sequence() != data_sequences[acked]) {
        broken = true;
      } else {
        ++acked;
      }
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    broken = broken || acked < frames;
    cv.notify_all();
  });

  Frame open;
  open.set_session_id(id);
  open.set_type(Kind::OPEN);
  open.set_sequence(1);
  *open.mutable_open_body()->mutable_envelope() = bench_envelope();
  open.mutable_open_body()->set_initial_credits(static_cast<std::int32_t>(kWindow));
  open.mutable_open_body()->set_max_frame_size(static_cast<std::int32_t>(kStreamFrame));
  channel->Write(open);
  std::uint64_t sequence = 1;
  std::uint64_t granted = kWindow;
  std::uint64_t credited_for = 0;
  Frame data;
  data.set_session_id(id);
  data.set_type(Kind::DATA);
  Frame credit;
  credit.set_session_id(id);
  credit.set_type(Kind::CREDIT);
  credit.mutable_credit_body()->set_additional_credits(static_cast<std::int32_t>(kGrant));
  for (std::uint64_t sent = 0; sent < frames; ++sent) {
    while (true) {
      std::unique_lock lock(mu);
      if (broken) fail("stream refused a frame");
      if (acked >= credited_for + kGrant) {
        credited_for += kGrant;
        granted += kGrant;
        lock.unlock();
        credit.set_sequence(++sequence);
        channel->Write(credit);
        continue;
      }
      if (sent < granted) break;
      cv.wait(lock);
    }
    const std::size_t at = sent * kStreamFrame;
    data.mutable_data_body()->set_payload(payload.data() + at,
                                          std::min(kStreamFrame, payload.size() - at));
    data.set_sequence(++sequence);
    {
      std::lock_guard lock(mu);
      data_sequences.push_back(sequence);
    }
    if (!channel->Write(data)) fail("stream write failed");
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acked == frames || broken; });
    if (broken) fail("stream refused a frame");
  }
  const double seconds = seconds_since(t0);
  Frame done;
  done.set_session_id(id);
  done.set_type(Kind::DONE);
  done.set_sequence(++sequence);
  channel->Write(done);
  channel->WritesDone();
  reader.join();
  if (!channel->Finish().ok()) fail("stream ended with an error");
  return seconds;
}

void check_stream_session(quor::v1::Stream::Stub& stub, const std::string& payload, int round) {
  grpc::ClientContext ctx;
  quor::v1::GetStreamStatusRequest request;
  *request.mutable_envelope() = bench_envelope();
  request.set_session_id("bulk-" + std::to_string(round));
  quor::v1::GetStreamStatusResponse reply;
  if (!stub.GetStreamStatus(&ctx, request, &reply).ok() || reply.has_error() ||
      reply.status().bytes_received() != payload.size()) {
    fail("the runtime's stream session did not count every byte");
  }
}

// Resident and peak resident memory of a process, in MiB.
std::pair<double, double> resident_and_peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0;
  double hwm = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

// Calls per second of h2load's unary Health calls against `port`; fails the run unless every
// call was answered.
double health_rate(int port, const std::filesystem::path& work) {
  constexpr long kCalls = 200000;
  const auto figures =
      run_h2load(port, "/quor.v1.Observe/Health", work / "health.bin", kCalls, 16, 32, 4, work);
  if (!figures.ok) fail("h2load's Health calls did not all succeed:\n" + figures.output);
  return figures.requests_per_second;
}

// One real Health call, checked at the gRPC level (h2load sees HTTP statuses only).
void check_health(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext ctx;
  quor::v1::HealthRequest request;
  quor::v1::HealthResponse reply;
  const grpc::Status status = quor::v1::Observe::NewStub(channel)->Health(&ctx, request, &reply);
  if (!status.ok()) fail("Health failed: " + status.error_message());
}

// A path's figure is a rate, higher is better: MiB/s, or calls/s.
struct Path {
  std::string name;
  const char* unit;
  std::function<double(bool bare, int round)> run;
  // On a virtual machine that hands free memory back to its host, the first file writes after
  // a spell without any fault their pages in from the host: about twice the time of the same
  // writes a moment later. Such a path runs once untimed right before each timed run, on both
  // sides, so that every timed run meets the steady state whatever ran before it.
  bool writes_files = false;
  double best_runtime = 0;
  double best_bare = 0;
  std::vector<double> ratios{};
  // CPU-seconds the runtime process spent on each timed run, and its threads' voluntary context
  // switches: what a path costs the server moves less than its rate on a shared machine.
  std::vector<double> runtime_cpu{};
  std::vector<double> runtime_switches{};
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return serve_bare_bulk(std::stoul(argv[2]));
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 8;
  const std::string wanted = argc > 3 ? argv[3] : "upload1m,upload64k,download,stream,health";
  const std::size_t bytes = mib << 20;

  const std::string payload = make_payload(bytes);
  const std::string digest = "sha256:" + quor::runtime::security::sha256_hex(payload);
  BareProcess bare_server({std::to_string(bytes)});
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());

  auto runtime_payloads = quor::v1::PayloadTransfer::NewStub(runtime->channel());
  auto runtime_streams = quor::v1::Stream::NewStub(runtime->channel());
  const auto bare_channel = bare_server.channel();
  auto bare_payloads = quor::v1::PayloadTransfer::NewStub(bare_channel);
  auto bare_streams = quor::v1::Stream::NewStub(bare_channel);

  // The payload every download reads.
  std::string stored_uri;
  upload(*runtime_payloads, false, payload, digest, 1 << 20, &stored_uri);
  std::string received;

  const auto mibs = [&](double seconds) { return static_cast<double>(bytes) / kMiB / seconds; };
  std::vector<Path> paths;
  auto add_upload = [&](const std::string& name, std::size_t chunk) {
    paths.push_back({name, "MiB/s", [&, chunk](bool bare, int) {
                       if (bare) return mibs(upload(*bare_payloads, true, payload, digest, chunk));
                       std::string uri;
                       const double s =
                           upload(*runtime_payloads, false, payload, digest, chunk, &uri);
                       delete_payload(*runtime_payloads, uri);
                       return mibs(s);
                     }});
    paths.back().writes_files = true;
  };
  if (wanted.find("upload1m") != std::string::npos) add_upload("upload 1 MiB frames", 1 << 20);
  if (wanted.find("upload64k") != std::string::npos) add_upload("upload 64 KiB frames", 65536);
  if (wanted.find("download") != std::string::npos) {
    paths.push_back({"download 64 KiB chunks", "MiB/s", [&](bool bare, int) {
                       return mibs(download(bare ? *bare_payloads : *runtime_payloads,
                                            bare ? std::string("bare") : stored_uri, payload,
                                            received));
                     }});
  }
  if (wanted.find("stream") != std::string::npos) {
    paths.push_back({"stream DATA 64 KiB, credits", "MiB/s", [&](bool bare, int round) {
                       const double s =
                           stream(bare ? *bare_streams : *runtime_streams, payload, round);
                       if (!bare) check_stream_session(*runtime_streams, payload, round);
                       return mibs(s);
                     }});
  }
  const auto work = quor::testing::make_temp_dir("quor-bulk-bench");
  if (wanted.find("health") != std::string::npos) {
    if (std::system("command -v h2load >/dev/null 2>&1") != 0) {
      std::printf("health: skipped, h2load is not installed (package nghttp2-client)\n");
    } else {
      check_health(runtime->channel());
      check_health(bare_channel);
      write_grpc_frame(quor::v1::HealthRequest(), work / "health.bin");
      paths.push_back({"health, unary", "calls/s", [&](bool bare, int) {
                         return health_rate(bare ? bare_server.port() : runtime->port(), work);
                       }});
    }
  }

  std::printf("%zu MiB per transfer, best of %d rounds; %u cores, load average at start: %s\n", mib,
              rounds, std::thread::hardware_concurrency(), load_average().c_str());
  for (Path& path : paths) {  // warm-up of both sides
    path.run(false, -1);
    path.run(true, -1);
  }
  for (int round = 1; round <= rounds; ++round) {
    for (Path& path : paths) {
      const auto timed = [&](bool bare) {
        if (path.writes_files) path.run(bare, -1);
        const double cpu_before = cpu_seconds(runtime->pid());
        const long long switches_before = voluntary_switches(runtime->pid());
        const double rate = path.run(bare, round);
        if (!bare) {
          path.runtime_cpu.push_back(cpu_seconds(runtime->pid()) - cpu_before);
          path.runtime_switches.push_back(
              static_cast<double>(voluntary_switches(runtime->pid()) - switches_before));
        }
        return rate;
      };
      double runtime_rate = 0;
      double bare_rate = 0;
      if (round % 2 == 1) {
        runtime_rate = timed(false);
        bare_rate = timed(true);
      } else {
        bare_rate = timed(true);
        runtime_rate = timed(false);
      }
      path.best_runtime = std::max(path.best_runtime, runtime_rate);
      path.best_bare = std::max(path.best_bare, bare_rate);
      path.ratios.push_back(runtime_rate / bare_rate);
      const auto [rss, hwm] = resident_and_peak_mib(runtime->pid());
      std::printf(
          "round %d %-28s runtime %6.0f %s  bare %6.0f %s  ratio %.2f  "
          "(runtime CPU %.2f s, %.0f switches, resident %.0f MiB, peak %.0f MiB)\n",
          round, path.name.c_str(), runtime_rate, path.unit, bare_rate, path.unit,
          path.ratios.back(), path.runtime_cpu.back(), path.runtime_switches.back(), rss, hwm);
      std::fflush(stdout);
    }
  }
  std::printf("best of %d rounds (load average at end: %s):\n", rounds, load_average().c_str());
  for (const Path& path : paths) {
    std::printf(
        "  %-28s runtime %6.0f %s  bare %6.0f %s  ratio %.2f  median of rounds %.2f  "
        "runtime CPU median %.2f s, switches median %.0f\n",
        path.name.c_str(), path.best_runtime, path.unit, path.best_bare, path.unit,
        path.best_runtime / path.best_bare, median(path.ratios), median(path.runtime_cpu),
        median(path.runtime_switches));
  }
  std::filesystem::remove_all(work);
  runtime->stop();
  return 0;
}
