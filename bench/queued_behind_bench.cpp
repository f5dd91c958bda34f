// Cheap calls that arrive right behind a long computation: unary Observe/Health calls sent on one
// connection immediately after a QueryAuditLog that copies a large audit ring, against the same
// Health calls sent alone on an idle runtime, in one run. The runtime's own gRPC stack is hosted
// in the process (one pool thread per core, as in quor_runtime), so the ring can be filled
// directly instead of through a million audited calls.
//
// Calls that reach the runtime together are started on its pool together; a Health call whose
// start waits until the query's computation is over takes about as long as the query. Prints the
// query's own time, the Health p50, p99 and maximum of both samples, and how many Health calls
// behind the query took at least half the query's time.
//
// Usage: quor_bench_queued_behind [audit entries, default 8000] [samples, default 100]
//                                 [Health calls per sample, default 8]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h2load_run.h"
#include "in_process_runtime.h"
#include "loopback_bench.h"
#include "process_figures.h"
#include "quor/v1/observe.grpc.pb.h"

namespace {

using namespace quor::bench;

double millis_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void fill_audit_ring(quor::runtime::RuntimeState& state, std::size_t entries) {
  std::deque<quor::runtime::AuditEntry> ring;
  for (std::size_t i = 0; i < entries; ++i) {
    quor::runtime::AuditEntry entry;
    entry.entry_id = "audit-entry-" + std::to_string(i);
    entry.request_id = "request-" + std::to_string(i);
    entry.tenant_id = "bench";
    entry.node_id = "node-" + std::to_string(i % 64);
    entry.action = "bench.filled";
    entry.outcome = "ok";
    entry.detail_json = R"({"bench":"queued behind","index":)" + std::to_string(i) + "}";
    entry.timestamp_unix_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    ring.push_back(std::move(entry));
  }
  state.audit_ring.replace(std::move(ring));
}

// Counts the calls of one sample down to their end.
class Pending {
 public:
  explicit Pending(int calls) : left_(calls) {}
  void done(bool ok) {
    std::lock_guard lock(mutex_);
    failed_ = failed_ || !ok;
    if (--left_ == 0) changed_.notify_all();
  }
  // False when a call failed.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return left_ == 0; });
    return !failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_;
  bool failed_ = false;
};

struct Sample {
  double query_ms = 0;
  std::vector<double> health_ms;
};

// With `query`, sends the heavy QueryAuditLog and then, without waiting, `health_calls` Health
// calls, all on `stub`'s one connection; each call is timed from its own start.
Sample run_sample(quor::v1::Observe::Stub& stub, bool query, int health_calls) {
  Pending pending(health_calls + (query ? 1 : 0));
  Sample sample;
  sample.health_ms.assign(static_cast<std::size_t>(health_calls), 0);
  grpc::ClientContext query_ctx;
  quor::v1::QueryAuditLogRequest query_request;
  *query_request.mutable_envelope() = bench_envelope();
  quor::v1::QueryAuditLogResponse query_reply;
  std::vector<grpc::ClientContext> contexts(static_cast<std::size_t>(health_calls));
  std::vector<quor::v1::HealthResponse> replies(static_cast<std::size_t>(health_calls));
  const quor::v1::HealthRequest health_request;
  const auto t0 = Clock::now();
  if (query) {
    stub.async()->QueryAuditLog(
        &query_ctx, &query_request, &query_reply, [&, t0](grpc::Status status) {
          sample.query_ms = millis_since(t0);
          pending.done(status.ok() && !query_reply.has_error() && query_reply.entries_size() > 0);
        });
  }
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto started = Clock::now();
    stub.async()->Health(&contexts[i], &health_request, &replies[i],
                         [&, i, started](grpc::Status status) {
                           sample.health_ms[i] = millis_since(started);
                           pending.done(status.ok());
                         });
  }
  if (!pending.wait()) fail("a call of the sample failed");
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 8000;
  const int samples = argc > 2 ? std::stoi(argv[2]) : 100;
  const int health_calls = argc > 3 ? std::stoi(argv[3]) : 8;

  quor::runtime::RuntimeConfig config;
  config.audit_capacity = entries;
  config.rate_limit_per_window = 2'000'000'000;
  InProcessRuntime rt(config);
  fill_audit_ring(rt.state(), entries);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(rt.runtime_port),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = quor::v1::Observe::NewStub(channel);

  std::printf("%zu audit entries, %d samples of %d Health calls; %u cores, load average: %s\n",
              entries, samples, health_calls, std::thread::hardware_concurrency(),
              load_average().c_str());
  for (int i = 0; i < 5; ++i) run_sample(*stub, true, health_calls);  // warm-up

  std::vector<double> idle;
  std::vector<double> behind;
  std::vector<double> queries;
  for (int i = 0; i < samples; ++i) {
    // The two kinds take turns, so that both meet the same drift of the machine.
    const Sample alone = run_sample(*stub, false, health_calls);
    idle.insert(idle.end(), alone.health_ms.begin(), alone.health_ms.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Sample heavy = run_sample(*stub, true, health_calls);
    behind.insert(behind.end(), heavy.health_ms.begin(), heavy.health_ms.end());
    queries.push_back(heavy.query_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double query_p50 = percentile_of(queries, 0.5);
  const auto slow =
      std::count_if(behind.begin(), behind.end(), [&](double ms) { return ms >= query_p50 / 2; });
  const auto report = [](const char* name, std::vector<double>& values) {
    std::printf("  %-26s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name,
                percentile_of(values, 0.5), percentile_of(values, 0.99),
                *std::max_element(values.begin(), values.end()));
  };
  std::printf("QueryAuditLog copying every entry: p50 %.2f ms\n", query_p50);
  std::printf("Health:\n");
  report("idle", idle);
  report("right behind the query", behind);
  std::printf("  behind the query, %ld of %zu calls took at least half the query's p50\n",
              static_cast<long>(slow), behind.size());
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
