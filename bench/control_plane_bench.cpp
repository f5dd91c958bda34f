// Node registry at scale against the running runtime (loopback only). Starts quor_runtime,
// registers 1,000 and then 10,000 nodes and keeps them heartbeating from a load client at both
// sizes: heartbeats per second, latency percentiles and resident memory per registered node
// (a heartbeat must not get dearer as the registry grows). Then ListNodes with a label filter
// over 10,000 nodes. Every phase is bounded in calls and in time.
//
// Usage: quor_bench_control_plane [seconds per heartbeat phase, default 5]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <type_traits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/v1/control.grpc.pb.h"
#include "support/e2e_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTenant = "bench";
constexpr int kChannels = 4;
constexpr int kInFlight = 64;

// Resident memory of the process serving `port`, found through its environment.
long rss_kib_of_runtime(int port) {
  const std::string bind = "QUOR_BIND=127.0.0.1:" + std::to_string(port);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (text.find(bind + '\0') == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct Latencies {
  std::mutex mu;
  std::vector<double> micros;
  std::atomic<long> failures{0};
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Keeps `kInFlight` calls outstanding until `deadline` or `max_calls`, spread over the stubs.
// `issue(stub, index, done)` starts call number `index` and calls done(ok) when it ends. The
// loop is owned jointly by the caller and the completions, so the last completion may still
// be unwinding when this returns.
template <typename Issue>
struct Loop : std::enable_shared_from_this<Loop<Issue>> {
  Loop(std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs, long max_calls,
       Clock::time_point deadline, Latencies& lat, Issue issue)
      : stubs(stubs), max_calls(max_calls), deadline(deadline), lat(lat), issue(issue) {}

  void start(int worker) {
    const long i = next.fetch_add(1);
    if (i >= max_calls || Clock::now() >= deadline) {
      std::lock_guard lock(mu);
      if (--active == 0) cv.notify_all();
      return;
    }
    const auto t0 = Clock::now();
    issue(*stubs[static_cast<std::size_t>(worker % kChannels)], i,
          [self = this->shared_from_this(), worker, t0](bool ok) {
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (!ok) self->lat.failures++;
            {
              std::lock_guard lock(self->lat.mu);
              self->lat.micros.push_back(us);
            }
            self->start(worker);
          });
  }

  std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs;
  const long max_calls;
  const Clock::time_point deadline;
  Latencies& lat;
  Issue issue;
  std::atomic<long> next{0};
  int active = kInFlight;
  std::mutex mu;
  std::condition_variable cv;
};

template <typename Issue>
void drive(std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs, long max_calls,
           Clock::time_point deadline, Latencies& lat, Issue issue) {
  auto loop = std::make_shared<Loop<Issue>>(stubs, max_calls, deadline, lat, issue);
  for (int w = 0; w < kInFlight; ++w) loop->start(w);
  std::unique_lock lock(loop->mu);
  loop->cv.wait(lock, [&] { return loop->active == 0; });
}

// prefix + decimal number (built by appending: g++ 12 misreads `"literal" + std::to_string`).
std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

quor::v1::Envelope envelope() {
  quor::v1::Envelope e;
  e.set_tenant_id(kTenant);
  return e;
}

// The stub's callback interface (its class shares the name of the member function that returns it).
using AsyncStub =
    std::remove_pointer_t<decltype(std::declval<quor::v1::ControlPlane::Stub&>().async())>;

// Sends one call of `method` with `request`; `done` learns whether it succeeded both on the wire
// and in the reply's error field.
template <typename Request, typename Response, typename Done>
void call_async(quor::v1::ControlPlane::Stub& stub,
                void (AsyncStub::*method)(grpc::ClientContext*, const Request*, Response*,
                                          std::function<void(grpc::Status)>),
                Request request, Done done) {
  struct Call {
    grpc::ClientContext ctx;
    Request req;
    Response resp;
  };
  auto* call = new Call{{}, std::move(request), {}};
  (stub.async()->*method)(&call->ctx, &call->req, &call->resp, [call, done](grpc::Status s) {
    const bool ok = s.ok() && !call->resp.has_error();
    delete call;
    done(ok);
  });
}

void register_range(std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs, long from,
                    long to) {
  Latencies lat;
  drive(stubs, to - from, Clock::now() + std::chrono::minutes(5), lat,
        [from](quor::v1::ControlPlane::Stub& stub, long i, auto done) {
          quor::v1::RegisterNodeRequest req;
          *req.mutable_envelope() = envelope();
          req.set_node_id(numbered("node-", from + i));
          req.set_display_name(numbered("bench node ", from + i));
          req.add_abilities("camera");
          req.add_functions("snap");
          (*req.mutable_labels())["zone"] = numbered("z", (from + i) % 10);
          req.set_owner_id(numbered("owner-", (from + i) % 50));
          req.mutable_resources()->set_cpu_usage(0.25);
          call_async(stub, &AsyncStub::RegisterNode, std::move(req), done);
        });
  if (lat.failures > 0) std::printf("  registration failures: %ld\n", lat.failures.load());
}

void heartbeat_phase(std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs, long nodes,
                     double seconds, int port) {
  Latencies lat;
  const auto t0 = Clock::now();
  drive(stubs, 50'000'000,
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
        lat, [nodes](quor::v1::ControlPlane::Stub& stub, long i, auto done) {
          quor::v1::HeartbeatRequest req;
          *req.mutable_envelope() = envelope();
          req.set_node_id(numbered("node-", i % nodes));
          req.mutable_resources()->set_queue_depth(static_cast<int>(i % 300));
          call_async(stub, &AsyncStub::Heartbeat, std::move(req), done);
        });
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  auto& v = lat.micros;
  const std::size_t calls = v.size();
  const double p50 = percentile(v, 0.50);
  const double p99 = percentile(v, 0.99);
  std::printf(
      "  %6ld nodes: %8.0f heartbeats/s  (%zu calls in %.1f s, %d in flight)  p50 %.0f us  "
      "p99 %.0f us  failures %ld  runtime RSS %ld KiB\n",
      nodes, static_cast<double>(calls) / elapsed, calls, elapsed, kInFlight, p50, p99,
      lat.failures.load(), rss_kib_of_runtime(port));
}

// The same load on GetNode, which neither changes nor audits anything: the floor that routing
// and the transport set, against which the heartbeat figures read.
void lookup_phase(std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>>& stubs, long nodes,
                  double seconds) {
  Latencies lat;
  const auto t0 = Clock::now();
  drive(stubs, 50'000'000,
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
        lat, [nodes](quor::v1::ControlPlane::Stub& stub, long i, auto done) {
          quor::v1::GetNodeRequest req;
          *req.mutable_envelope() = envelope();
          req.set_node_id(numbered("node-", i % nodes));
          call_async(stub, &AsyncStub::GetNode, std::move(req), done);
        });
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  auto& v = lat.micros;
  const std::size_t calls = v.size();
  std::printf(
      "  GetNode baseline, %ld nodes: %8.0f calls/s  p50 %.0f us  p99 %.0f us  failures %ld\n",
      nodes, static_cast<double>(calls) / elapsed, percentile(v, 0.5), percentile(v, 0.99),
      lat.failures.load());
}

void list_phase(quor::v1::ControlPlane::Stub& stub, int port) {
  struct Query {
    const char* name;
    std::function<void(quor::v1::ListNodesRequest&)> fill;
  };
  const Query queries[] = {
      {"label zone=z3 (1,000 of 10,000 match)",
       [](auto& r) { (*r.mutable_filter_labels())["zone"] = "z3"; }},
      {"owner owner-7 (200 match)", [](auto& r) { r.set_owner_id("owner-7"); }},
      {"label zone=z3, limit 10", [](auto& r) {
         (*r.mutable_filter_labels())["zone"] = "z3";
         r.set_limit(10);
       }}};
  for (const auto& q : queries) {
    std::vector<double> micros;
    int listed = 0;
    const auto stop = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 200 && Clock::now() < stop; ++i) {
      quor::v1::ListNodesRequest req;
      *req.mutable_envelope() = envelope();
      q.fill(req);
      quor::v1::ListNodesResponse resp;
      grpc::ClientContext ctx;
      const auto t0 = Clock::now();
      const auto s = stub.ListNodes(&ctx, req, &resp);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!s.ok()) std::printf("  ListNodes failed: %s\n", s.error_message().c_str());
      listed = resp.nodes_size();
    }
    std::printf("  ListNodes %-40s %5d nodes  p50 %.0f us  p99 %.0f us  (%zu calls)\n", q.name,
                listed, percentile(micros, 0.5), percentile(micros, 0.99), micros.size());
  }
  std::printf("  runtime RSS %ld KiB\n", rss_kib_of_runtime(port));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start: %s\n", runtime->stderr_text().c_str());
    return 1;
  }
  const int port = runtime->port();
  std::vector<std::unique_ptr<quor::v1::ControlPlane::Stub>> stubs;
  for (int c = 0; c < kChannels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("quor.bench.channel", c);  // a distinct argument gives each its own connection
    stubs.push_back(quor::v1::ControlPlane::NewStub(
        grpc::CreateCustomChannel(runtime->address(), grpc::InsecureChannelCredentials(), args)));
  }

  const long rss_empty = rss_kib_of_runtime(port);
  std::printf("control plane at scale (runtime on %s, RSS at start %ld KiB)\n",
              runtime->address().c_str(), rss_empty);

  register_range(stubs, 0, 1000);
  std::printf("registered 1,000 nodes: RSS %ld KiB\n", rss_kib_of_runtime(port));
  std::printf("heartbeats:\n");
  heartbeat_phase(stubs, 1000, seconds, port);
  const long rss_1k = rss_kib_of_runtime(port);

  register_range(stubs, 1000, 10000);
  std::printf("registered 10,000 nodes: RSS %ld KiB\n", rss_kib_of_runtime(port));
  heartbeat_phase(stubs, 10000, seconds, port);
  const long rss_10k = rss_kib_of_runtime(port);
  // Both figures are taken with the audit ring already full, so the difference is the nodes.
  std::printf("resident memory per registered node: %.2f KiB (RSS %ld -> %ld KiB for 9,000 more)\n",
              static_cast<double>(rss_10k - rss_1k) / 9000.0, rss_1k, rss_10k);

  lookup_phase(stubs, 10000, seconds);

  std::printf("ListNodes over 10,000 nodes:\n");
  list_phase(*stubs[0], port);
  runtime->stop();
  return 0;
}
