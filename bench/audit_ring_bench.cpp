// Health latency while QueryAuditLog walks a full audit ring. The runtime's gRPC stack is hosted
// in this process (one worker thread per core) with a ring of `entries` entries of the queried
// tenant; 16 connections send audited heartbeats at 50 calls/s each, four threads probe
// Observe/Health at 50 calls/s each, and one thread runs QueryAuditLog back to back. Phases, one
// after the other in the same run:
//   idle         Health probes alone
//   heartbeats   plus the heartbeats (each appends an audit entry)
//   walk         plus queries that match nothing (a walk of the whole ring)
//   copy         plus queries that match every entry (a walk that copies the whole ring)
// Prints Health and heartbeat p50, p99 and max per phase, and the queries' count and mean time.
//
// Usage: quor_bench_audit_ring [seconds per phase, default 5] [ring entries, default 1000000]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "in_process_runtime.h"
#include "latency_figures.h"
#include "loopback_bench.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"

namespace {

using quor::bench::Clock;
using quor::bench::fail;
using quor::bench::Latency;
using quor::bench::latency_of;

constexpr int kHeartbeatConnections = 16;
constexpr int kHealthThreads = 4;
constexpr double kCallsPerSecond = 50;

struct Sample {
  std::mutex mu;
  std::vector<double> ms;
  void add(double v) {
    std::lock_guard lock(mu);
    ms.push_back(v);
  }
};

// A channel on a TCP connection of its own (a distinct argument keeps gRPC from sharing one).
std::shared_ptr<grpc::Channel> own_connection(int port, int index) {
  grpc::ChannelArguments args;
  args.SetInt("quor.bench.connection", index);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

std::string node_name(int i) { return "node-" + std::to_string(i); }

// Calls `call()` every 1/kCallsPerSecond seconds until `stop`, recording each call's time.
template <typename Call>
void paced(const std::atomic<bool>& stop, Sample& sample, Call call) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / kCallsPerSecond));
  auto next = Clock::now();
  while (!stop.load()) {
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    if (!call()) fail("a paced call failed");
    sample.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += period;
    if (next < Clock::now()) next = Clock::now();
  }
}

enum class QueryKind { none, walk, copy };

struct Phase {
  const char* name;
  bool heartbeats;
  QueryKind query;
};

void fill_ring(quor::runtime::RuntimeState& st, std::size_t entries) {
  std::deque<quor::runtime::AuditEntry> ring;
  char id[48];
  for (std::size_t i = 0; i < entries; ++i) {
    quor::runtime::AuditEntry e;
    std::snprintf(id, sizeof id, "audit-%032zx", i);
    e.entry_id = id;
    e.request_id = "req-" + std::to_string(i);
    e.tenant_id = "bench";
    e.node_id = node_name(static_cast<int>(i % kHeartbeatConnections));
    e.action = "node.heartbeat";
    e.outcome = "success";
    e.detail_json = "{}";
    e.timestamp_unix_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    ring.push_back(std::move(e));
  }
  st.audit_ring.replace(std::move(ring));
  st.audit_seq.store(entries);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::size_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  if (seconds <= 0 || seconds > 120 || entries == 0 || entries > 1'000'000) {
    fail("usage: quor_bench_audit_ring [seconds 0..120] [entries 1..1000000]");
  }

  quor::runtime::RuntimeConfig config;
  config.audit_capacity = entries;
  quor::bench::InProcessRuntime rt(config);
  fill_ring(rt.state(), entries);
  std::printf(
      "audit ring of %zu entries, %u cores, %d heartbeat connections at %.0f calls/s, "
      "%d Health threads at %.0f calls/s\n",
      entries, std::thread::hardware_concurrency(), kHeartbeatConnections, kCallsPerSecond,
      kHealthThreads, kCallsPerSecond);

  std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>> beats;
  for (int i = 0; i < kHeartbeatConnections; ++i) {
    beats.push_back(quor::v1::ControlPlane::NewStub(own_connection(rt.runtime_port, i)));
    grpc::ClientContext ctx;
    quor::v1::RegisterNodeRequest req;
    *req.mutable_envelope() = quor::bench::bench_envelope();
    req.set_node_id(node_name(i));
    quor::v1::RegisterNodeResponse reply;
    if (!beats.back()->RegisterNode(&ctx, req, &reply).ok() || reply.has_error()) {
      fail("node registration failed");
    }
  }
  auto health = quor::v1::Observe::NewStub(own_connection(rt.runtime_port, 100));
  auto queries = quor::v1::Observe::NewStub(own_connection(rt.runtime_port, 101));

  const Phase phases[] = {{"idle", false, QueryKind::none},
                          {"heartbeats", true, QueryKind::none},
                          {"walk", true, QueryKind::walk},
                          {"copy", true, QueryKind::copy}};
  std::printf("%-11s %27s %27s %22s\n", "phase", "Health p50/p99/max ms",
              "heartbeat p50/p99/max ms", "queries (mean ms)");
  for (const Phase& phase : phases) {
    std::atomic<bool> stop{false};
    Sample health_ms, beat_ms, query_ms;
    std::vector<std::thread> threads;
    for (int t = 0; t < kHealthThreads; ++t) {
      threads.emplace_back([&] {
        paced(stop, health_ms, [&] {
          grpc::ClientContext ctx;
          quor::v1::HealthResponse reply;
          return health->Health(&ctx, quor::v1::HealthRequest{}, &reply).ok();
        });
      });
    }
    if (phase.heartbeats) {
      for (int i = 0; i < kHeartbeatConnections; ++i) {
        threads.emplace_back([&, i] {
          paced(stop, beat_ms, [&] {
            grpc::ClientContext ctx;
            quor::v1::HeartbeatRequest req;
            *req.mutable_envelope() = quor::bench::bench_envelope();
            req.set_node_id(node_name(i));
            quor::v1::HeartbeatResponse reply;
            return beats[i]->Heartbeat(&ctx, req, &reply).ok() && !reply.has_error();
          });
        });
      }
    }
    if (phase.query != QueryKind::none) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          grpc::ClientContext ctx;
          quor::v1::QueryAuditLogRequest req;
          *req.mutable_envelope() = quor::bench::bench_envelope();
          if (phase.query == QueryKind::walk) req.set_action("no.such.action");
          quor::v1::QueryAuditLogResponse reply;
          const auto t0 = Clock::now();
          // A reply of the whole ring may exceed a frame limit; the walk and copy happen either
          // way, which is what this phase loads the runtime with.
          queries->QueryAuditLog(&ctx, req, &reply);
          query_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();

    const Latency h = latency_of(health_ms.ms);
    const Latency b = latency_of(beat_ms.ms);
    const Latency q = latency_of(query_ms.ms);
    double query_mean = 0;
    for (double v : query_ms.ms) query_mean += v;
    if (q.calls > 0) query_mean /= static_cast<double>(q.calls);
    char beat_text[64] = "-";
    if (b.calls > 0)
      std::snprintf(beat_text, sizeof beat_text, "%.2f/%.2f/%.2f", b.p50, b.p99, b.max);
    std::printf("%-11s %9.2f/%8.2f/%8.2f %27s %12zu (%7.1f)\n", phase.name, h.p50, h.p99, h.max,
                beat_text, q.calls, query_mean);
    std::fflush(stdout);
  }
  return 0;
}
