// The wire check's cost on a typical request: checking and parsing an InvokeRequest of about
// 1 KiB (envelope with its context, target, arguments, metadata) against protobuf's parse alone.
// Prints the ratio of the two after the table; it must stay at or below 2.0.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quor/v1/invoke.pb.h"
#include "wire/wire_check.h"

namespace {

// Fills the envelope, its context, the target, arguments and eight metadata entries so that the
// serialized request comes to about 1 KiB; only the bytes are returned.
std::string typical_invoke_request() {
  quor::v1::InvokeRequest request;
  auto* envelope = request.mutable_envelope();
  envelope->set_request_id("req-4f1c2a9b7e3d4c5a8b6f0e1d2c3b4a59");
  envelope->set_idempotency_key("idem-0b5e7d9c1a3f4e6b8d2c0a1f3e5d7c9b");
  envelope->set_tenant_id("tenant-acme-production");
  envelope->set_agent_id("agent-planner-7");
  envelope->set_principal_id("principal-ops@acme.example");
  envelope->set_deadline_unix_ms(1'767'225'600'000);
  envelope->set_trace_id("7d3f9a1c5e2b4d6f8a0c2e4b6d8f0a1c");
  envelope->set_span_id("a1b2c3d4e5f60718");
  envelope->set_retry_attempt(1);
  envelope->set_priority(5);
  auto* tolvane = envelope->mutable_tolvane();
  tolvane->set_intent_id("intent-summarise-quarterly-report");
  tolvane->set_plan_graph_ref("plan://graphs/quarterly/v3");
  tolvane->mutable_objectives()->set_latency(0.5);
  tolvane->mutable_objectives()->set_cost(0.3);
  tolvane->mutable_objectives()->set_quality(0.2);
  tolvane->set_budget_limit(12.5);
  tolvane->set_reputation_min_score(0.8);
  for (int hook : {1, 2, 3, 5, 8}) tolvane->add_enabled_hooks(hook);

  auto* target = request.mutable_target();
  target->set_strategy(2);
  target->set_node_id("node-eu-west-1a-0042");
  target->set_ability_name("documents.summarise");
  target->set_function_name("summarise");
  for (const char* tag : {"gpu", "eu", "pii-safe"}) target->add_required_tags(tag);
  target->set_min_trust_level(3);
  target->mutable_ability()->set_ability_name("documents.summarise");
  target->mutable_ability()->set_function_name("summarise");

  request.set_function_name("summarise");
  request.set_arguments(
      R"({"document":"quor://payloads/6e1f0c2a-7d3b-4f5e-9a8c-1b2d3e4f5a6b","language":"en",)"
      R"("max_words":250,"style":"executive","sections":["revenue","costs","outlook","risks"],)"
      R"("include_tables":true,"audience":"board","tone":"neutral","deadline":"2026-01-01"})");
  request.set_content_type("application/json");
  request.set_timeout_seconds(30);
  auto& metadata = *request.mutable_metadata();
  for (int i = 0; i < 8; ++i) {
    // Keys and values both vary with i, so all eight entries land as distinct map keys; for i = 3
    // the value is "value-23757".
    metadata["tolvane.meta.key-" + std::to_string(i)] = "value-" + std::to_string(i * 7919);
  }
  return request.SerializeAsString();
}

// The function-local static builds the bytes on first use only, so serialization never falls
// inside either timed loop, and both benchmarks read the very same buffer.
const std::string& message() {
  static const std::string bytes = typical_invoke_request();
  return bytes;
}

void BM_ProtobufParse(benchmark::State& state) {
  quor::v1::InvokeRequest request;
  // One message is reused across iterations; ParseFromString clears it before each parse, so every
  // iteration parses from scratch.
  for (auto _ : state) {
    benchmark::DoNotOptimize(request.ParseFromString(message()));
  }
  // Bytes are counted the same way in both benchmarks, so their throughput columns compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_ProtobufParse);

void BM_WireCheckAndParse(benchmark::State& state) {
  quor::v1::InvokeRequest request;
  quor::wire::DecodeError error;
  for (auto _ : state) {
    // The same message and error object are reused on each iteration, matching the parse-only
    // loop.
    benchmark::DoNotOptimize(quor::wire::decode_checked(message(), request, &error));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_WireCheckAndParse);

// Keeps each run's time per iteration so that main can report the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs are recorded, so aggregate rows such as mean or median never overwrite
  // the times; with repetitions, the last run of each name wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    // Forwarding keeps the normal console table printed.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quor::v1::InvokeRequest check;
  // The sample must both parse and pass wire_check (a result that converts to true counts as
  // rejection); otherwise the ratio would time a failing path.
  if (!check.ParseFromString(message()) ||
      quor::wire::wire_check(*quor::v1::InvokeRequest::descriptor(), message())) {
    std::fprintf(stderr, "the sample request does not pass the wire check\n");
    return 1;
  }
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A name that did not run, for example one excluded by a filter flag, reads as 0 here, and the
  // test below then skips the ratio.
  const double parse = reporter.times["BM_ProtobufParse"];
  const double checked = reporter.times["BM_WireCheckAndParse"];
  if (parse > 0 && checked > 0) {
    // Both times share the default time unit, so the ratio is unit-free: 300 ns checked over 200
    // ns parsed prints 1.50.
    std::printf("InvokeRequest of %zu bytes: check+parse / parse = %.2f (limit 2.00)\n",
                message().size(), checked / parse);
  }
  return 0;
}
