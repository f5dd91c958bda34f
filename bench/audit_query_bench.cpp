// Full-ring QueryAuditLog calls against a real quor_runtime on loopback. The ring
// (QUOR_AUDIT_CAPACITY = `entries`) is filled with audited heartbeats, the cheapest call that
// writes an audit line, from 32 threads over 8 connections. Then, in one run:
//   idle       Health p50, p99 and max with four probe threads at 50 calls/s each, in a child
//              process (so that this process's taking of gigabytes of replies, which is client
//              work, does not show up as the server's latency);
//   queries    the same while `queries` unfiltered queries of the whole ring run at once, each on
//              a connection of its own, their replies taken as raw bytes (the client never
//              decodes them, so its own CPU stays out of the way); each one's time and size;
//   cancelled  `cancelled` such queries with a 0.5 s deadline at once: their statuses, and the
//              runtime's CPU-seconds from the moment the last one ended until it is idle again;
// and the runtime's resident memory (VmRSS) before, at peak (sampled every 50 ms) and 5 s after
// each of the last two phases.
//
// Usage: quor_bench_audit_query [entries, default 1000000] [queries, default 12]
//                               [cancelled, default 8] [idle seconds, default 10]

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "health_probe.h"
#include "latency_figures.h"
#include "loopback_bench.h"
#include "process_figures.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"
#include "support/e2e_harness.h"

namespace {

using quor::bench::bench_envelope;
using quor::bench::Clock;
using quor::bench::cpu_seconds;
using quor::bench::fail;
using quor::bench::Latency;
using quor::bench::latency_of;
using quor::bench::load_average;
using quor::bench::resident_mib;
using quor::bench::seconds_since;

constexpr int kFillThreads = 32;
constexpr int kFillConnections = 8;
constexpr int kHealthThreads = 4;
constexpr double kHealthPerSecond = 50;
constexpr const char* kQueryPath = "/quor.v1.Observe/QueryAuditLog";

// A channel on a TCP connection of its own (a distinct argument keeps gRPC from sharing one).
std::shared_ptr<grpc::Channel> own_connection(const std::string& address, int index) {
  grpc::ChannelArguments args;
  args.SetInt("quor.bench.connection", index);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The runtime's resident memory, sampled every 50 ms while it runs; the highest seen.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid) : pid_(pid), thread_([this] { sample(); }) {}
  ~RssPeak() {
    stop_ = true;
    thread_.join();
  }
  double peak() const { return peak_.load(); }

 private:
  void sample() {
    while (!stop_) {
      const double now = resident_mib(pid_);
      if (now > peak_.load()) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

void fill_ring(const std::string& address, std::size_t entries) {
  std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>> stubs;
  for (int i = 0; i < kFillConnections; ++i) {
    stubs.push_back(quor::v1::ControlPlane::NewStub(own_connection(address, i)));
  }
  for (int t = 0; t < kFillThreads; ++t) {
    grpc::ClientContext ctx;
    quor::v1::RegisterNodeRequest req;
    *req.mutable_envelope() = bench_envelope();
    req.set_node_id("node-" + std::to_string(t));
    quor::v1::RegisterNodeResponse reply;
    if (!stubs[0]->RegisterNode(&ctx, req, &reply).ok() || reply.has_error()) {
      fail("node registration failed");
    }
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kFillThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& stub = *stubs[static_cast<std::size_t>(t % kFillConnections)];
      quor::v1::HeartbeatRequest req;
      *req.mutable_envelope() = bench_envelope();
      req.set_node_id("node-" + std::to_string(t));
      const std::size_t share = entries / kFillThreads + 1;
      for (std::size_t i = 0; i < share; ++i) {
        grpc::ClientContext ctx;
        quor::v1::HeartbeatResponse reply;
        if (!stub.Heartbeat(&ctx, req, &reply).ok() || reply.has_error()) fail("heartbeat failed");
      }
    });
  }
  for (auto& t : threads) t.join();
  const double s = seconds_since(t0);
  std::printf("filled: %zu heartbeats in %.1f s (%.0f/s)\n",
              (entries / kFillThreads + 1) * kFillThreads, s, static_cast<double>(entries) / s);
}

struct QueryResult {
  grpc::StatusCode code = grpc::StatusCode::OK;
  double seconds = 0;
  std::size_t bytes = 0;
};

// `count` unfiltered queries of the whole ring at once, each on its own connection, with the
// given deadline (none when zero); waits for every one to end.
std::vector<QueryResult> run_queries(const std::string& address, int count, double deadline_s,
                                     int first_connection, quor::v1::QueryAuditLogResponse* keep) {
  quor::v1::QueryAuditLogRequest request;
  *request.mutable_envelope() = bench_envelope();
  const std::string serialised = request.SerializeAsString();
  grpc::Slice slice(serialised);
  const grpc::ByteBuffer request_bytes(&slice, 1);

  struct Pending {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::ClientContext ctx;
    grpc::ByteBuffer reply;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_unique<Pending>();
    p->channel = own_connection(address, first_connection + i);
    if (!p->channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
      fail("no connection for a query");
    p->stub = std::make_unique<grpc::GenericStub>(p->channel);
    pending.push_back(std::move(p));
  }
  std::vector<QueryResult> results(static_cast<std::size_t>(count));
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    Pending& p = *pending[static_cast<std::size_t>(i)];
    if (deadline_s > 0) {
      p.ctx.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::duration<double>(deadline_s)));
    }
    p.stub->UnaryCall(&p.ctx, kQueryPath, grpc::StubOptions(), &request_bytes, &p.reply,
                      [&, i, pp = &p](grpc::Status status) {
                        QueryResult& r = results[static_cast<std::size_t>(i)];
                        r.code = status.error_code();
                        r.seconds = seconds_since(t0);
                        r.bytes = pp->reply.Length();
                        if (!(i == 0 && keep != nullptr)) pp->reply.Clear();
                        std::lock_guard lock(mu);
                        ++ended;
                        cv.notify_all();
                      });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended == count; });
  }
  if (keep != nullptr && results[0].code == grpc::StatusCode::OK) {
    std::vector<grpc::Slice> slices;
    if (!pending[0]->reply.Dump(&slices).ok()) fail("reply unreadable");
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (!keep->ParseFromString(bytes)) fail("reply does not decode");
  }
  return results;
}

void print_health(const char* phase, const Latency& f) {
  std::printf("  Health %-24s p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms  (%zu calls)\n", phase,
              f.p50, f.p99, f.max, f.calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (quor::bench::is_health_probe_child(argc, argv)) return quor::bench::serve_health_probes(argv);
  const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 12;
  const int cancelled = argc > 3 ? std::atoi(argv[3]) : 8;
  const double idle_s = argc > 4 ? std::atof(argv[4]) : 10.0;
  if (entries == 0 || entries > 1'000'000 || queries < 1 || queries > 64 || cancelled < 1 ||
      cancelled > 64 || idle_s <= 0 || idle_s > 120) {
    fail(
        "usage: quor_bench_audit_query [entries 1..1000000] [queries 1..64] [cancelled 1..64] "
        "[idle seconds]");
  }

  quor::testing::RuntimeOptions options;
  options.env["QUOR_AUDIT_CAPACITY"] = std::to_string(entries);
  auto runtime = quor::testing::RuntimeProcess::start(std::move(options));
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  const pid_t pid = runtime->pid();
  const std::string address = runtime->address();
  std::printf("audit query bench: %zu entries, %d queries, %d cancelled, %u cores, load %s\n",
              entries, queries, cancelled, std::thread::hardware_concurrency(),
              load_average().c_str());

  fill_ring(address, entries);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  quor::bench::HealthProbeProcess probes(address, kHealthThreads, kHealthPerSecond);
  probes.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  const Latency idle = latency_of(probes.stop());

  // Every query at once, with Health probed for as long as they run.
  const double rss_before = resident_mib(pid);
  quor::v1::QueryAuditLogResponse first;
  double peak = 0;
  std::vector<QueryResult> full;
  Latency busy;
  {
    RssPeak sampler(pid);
    probes.start();
    full = run_queries(address, queries, 0, 200, &first);
    busy = latency_of(probes.stop());
    peak = sampler.peak();
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double rss_after = resident_mib(pid);

  std::printf("full-ring queries (%d at once):\n", queries);
  print_health("idle", idle);
  print_health("during queries", busy);
  std::printf("  Health p99 during queries - idle: %+.2f ms\n", busy.p99 - idle.p99);
  double slowest = 0;
  for (const auto& r : full) {
    if (r.code != grpc::StatusCode::OK) fail("a full query failed: " + std::to_string(r.code));
    slowest = std::max(slowest, r.seconds);
  }
  std::printf("  queries: all OK, slowest %.2f s, %zu bytes each, %d entries decoded in one\n",
              slowest, full[0].bytes, first.entries_size());
  if (static_cast<std::size_t>(first.entries_size()) < entries) fail("a reply missed entries");
  first.Clear();
  std::printf(
      "  runtime RSS: before %.0f MiB, peak %.0f MiB, 5 s after %.0f MiB (%.0f%% of before)\n",
      rss_before, peak, rss_after, 100.0 * rss_after / rss_before);

  // Queries whose callers give up after 0.5 s.
  const double rss_before_cancel = resident_mib(pid);
  double cancel_peak = 0;
  std::vector<QueryResult> short_lived;
  double cpu_at_end = 0;
  {
    RssPeak sampler(pid);
    short_lived = run_queries(address, cancelled, 0.5, 300, nullptr);
    cpu_at_end = cpu_seconds(pid);
    // Idle again once a whole second passes with under 0.05 CPU-s spent; at most 120 s.
    double last = cpu_at_end;
    for (int i = 0; i < 120; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double now = cpu_seconds(pid);
      if (now - last < 0.05) break;
      last = now;
    }
    cancel_peak = sampler.peak();
  }
  const double cpu_after = cpu_seconds(pid) - cpu_at_end;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double rss_after_cancel = resident_mib(pid);
  int exceeded = 0;
  double last_end = 0;
  for (const auto& r : short_lived) {
    if (r.code == grpc::StatusCode::DEADLINE_EXCEEDED) ++exceeded;
    last_end = std::max(last_end, r.seconds);
  }
  std::printf("queries with a 0.5 s deadline (%d at once):\n", cancelled);
  std::printf("  %d of %d ended DEADLINE_EXCEEDED, the last after %.2f s\n", exceeded, cancelled,
              last_end);
  std::printf("  runtime CPU after the last ended: %.2f CPU-s\n", cpu_after);
  std::printf(
      "  runtime RSS: before %.0f MiB, peak %.0f MiB, 5 s after %.0f MiB (%.0f%% of before)\n",
      rss_before_cancel, cancel_peak, rss_after_cancel,
      100.0 * rss_after_cancel / rss_before_cancel);
  if (runtime->stop() != 0) fail("runtime did not stop cleanly");
  return 0;
}
