// Interop: ListMCPTools over 10,000 activated installs on 100 placeable nodes (Google Benchmark,
// listings per second), and CallMCPTool of a `cat` tool against Invoke of the same ability and
// function, and against the governed execution both stand on (without the tool layer's lookup
// and schema checks or Invoke's admission pipeline), alternating in the same run and reported as
// calls per second of each.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "median_reporter.h"
#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/capability/interop_descriptors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/execution/interop_execution.h"
#include "services/interop/interop.h"
#include "services/invocation/invoke_handler.h"
#include "services/service_states.h"
#include "state/runtime_state.h"

namespace {

using quor::bench::median;

using quor::runtime::RuntimeContext;

constexpr int kNodes = 100;
constexpr int kInstalls = 10000;
// Rounds in compare_calls, each making one call of each of the three kinds.
constexpr int kCallPairs = 300;

// prefix + decimal number (built by appending: g++ 12 misreads `"literal" + std::to_string`).
std::string numbered(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

struct BenchRuntime {
  BenchRuntime() {
    quor::runtime::RuntimeConfig config;
    // Raised to 2^30 so the repeated calls are not refused by rate limiting.
    config.rate_limit_per_window = 1u << 30;
    // Uses `pool`, which is declared before `ctx` and therefore already constructed.
    ctx = {quor::runtime::kRuntimeVersion, quor::runtime::make_runtime_state(config),
           std::make_shared<quor::runtime::SystemClock>(), pool.get_executor(),
           pool.get_executor()};
    for (int n = 0; n < kNodes; ++n) {
      quor::runtime::NodeRecord record;
      record.node.set_node_id(numbered("n", n));
      record.node.set_tenant_id("acme");
      record.node.set_online(true);
      record.node.set_state(quor::runtime::kNodeHealthy);
      record.node.set_trust_level(3);
      // Keyed by node id, so a repeated id would replace the earlier record.
      ctx.state->control_plane->nodes.insert_or_assign(record.node.node_id(), record);
    }
  }

  // `ability` on `node`, exposing `tool`; the package is shared by every install of the ability.
  void expose(const std::string& ability, const std::string& tool, const std::string& node,
              const std::string& command) {
    // The output schema is left empty, and the exec command comes from the caller.
    const std::map<std::string, std::string> metadata = {
        {"mcp.tool_name", tool}, {"mcp.output_schema", ""}, {"quor.exec.command", command}};
    // The callback adds one MCP tool to the descriptor, parsed from the same metadata.
    quor::bench::put_activated_ability(
        *ctx.state, "acme", node, ability, metadata, [&](quor::v1::CapabilityDescriptor& d) {
          *d.add_mcp_tools() =
              *quor::runtime::capability::parse_mcp_tool_metadata(ability, {}, metadata);
        });
  }

  asio::thread_pool pool{1};
  RuntimeContext ctx;
};

// Yields the number of tools listed, or 0 when the outcome has no reply.
asio::awaitable<std::size_t> list_tools(const RuntimeContext& ctx) {
  quor::v1::ListMcpToolsRequest request;
  request.mutable_envelope()->set_tenant_id("acme");
  quor::runtime::OperationContext call;
  auto outcome = co_await quor::runtime::interop::handle_list_mcp_tools(ctx, request, call);
  co_return outcome.has_reply() ? static_cast<std::size_t>(outcome.reply().tools_size()) : 0;
}

void BM_ListMcpTools(benchmark::State& state) {
  BenchRuntime runtime;
  // 1,000 abilities, each installed on 10 nodes: 10,000 installs behind 1,000 tools.
  for (int i = 0; i < kInstalls; ++i) {
    const std::string ability = "cap" + std::to_string(i % 1000);
    // The node is i / 1000 * 10 + i % 10. For example, i = 2345 gives cap345 on n25, and i = 345
    // gives cap345 on n5. Each ability lands on ten distinct nodes, and each of the 100 nodes
    // holds 100 abilities.
    runtime.expose(ability, "tool_" + ability, numbered("n", i / 1000 * 10 + i % 10), "cat");
  }
  asio::io_context io;
  for (auto _ : state) {
    // One tool per ability is expected, despite ten installs each; any other count stops the
    // benchmark with an error.
    if (quor::bench::run_to_end(io, list_tools(runtime.ctx)) != 1000) {
      state.SkipWithError("the listing did not hold every tool");
      break;
    }
  }
}
// Three repetitions are run, and only their aggregates are reported; the MedianReporter in main
// keeps the seconds per listing.
BENCHMARK(BM_ListMcpTools)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

asio::awaitable<bool> tool_call(const RuntimeContext& ctx) {
  quor::v1::CallMcpToolRequest request;
  request.mutable_envelope()->set_tenant_id("acme");
  request.set_tool_name("cat_tool");
  request.set_arguments(R"({"x":1})");
  quor::runtime::OperationContext call;
  auto outcome = co_await quor::runtime::interop::handle_call_mcp_tool(ctx, request, call);
  // Success needs a reply whose state is 5, the same value invoke_call and bare_call check.
  co_return outcome.has_reply() && outcome.reply().state() == 5;
}

// Targets the install that compare_calls exposes on n0 as ability "cat", under the same function
// name and arguments as the other two calls.
asio::awaitable<bool> invoke_call(const RuntimeContext& ctx) {
  quor::v1::InvokeRequest request;
  request.mutable_envelope()->set_tenant_id("acme");
  request.mutable_target()->set_node_id("n0");
  request.mutable_target()->set_ability_name("cat");
  request.set_function_name("cat.mcp");
  request.set_arguments(R"({"x":1})");
  quor::runtime::OperationContext call;
  auto outcome = co_await quor::runtime::invocation::handle_invoke(ctx, request, call);
  co_return outcome.has_reply() && outcome.reply().state() == 5;
}

// Calls the governed execution directly, with no request envelope or handler.
asio::awaitable<bool> bare_call(const RuntimeContext& ctx) {
  auto result = co_await quor::runtime::execution::execute_interop_call(ctx, "n0", "cat", "cat.mcp",
                                                                        R"({"x":1})");
  co_return result.state == 5;
}

void compare_calls() {
  using Clock = std::chrono::steady_clock;
  BenchRuntime runtime;
  runtime.expose("cat", "cat_tool", "n0", "cat");
  asio::io_context io;
  std::vector<double> tool;
  std::vector<double> invoke;
  std::vector<double> bare;
  // The three calls alternate within each round, so drift over the run touches all three alike.
  for (int i = 0; i < kCallPairs; ++i) {
    const auto t0 = Clock::now();
    const bool tool_ok = quor::bench::run_to_end(io, tool_call(runtime.ctx));
    const auto t1 = Clock::now();
    const bool invoke_ok = quor::bench::run_to_end(io, invoke_call(runtime.ctx));
    const auto t2 = Clock::now();
    const bool bare_ok = quor::bench::run_to_end(io, bare_call(runtime.ctx));
    const auto t3 = Clock::now();
    if (!tool_ok || !invoke_ok || !bare_ok) {
      std::fprintf(stderr, "a cat call failed\n");
      // The first failed call ends the comparison with nothing printed but this message.
      return;
    }
    tool.push_back(std::chrono::duration<double>(t1 - t0).count());
    invoke.push_back(std::chrono::duration<double>(t2 - t1).count());
    bare.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  // Medians are in seconds per call, so 1 / median gives calls per second. The ratio
  // median(invoke) / median(tool) compares the two rates: with Invoke at 0.001 s and CallMCPTool
  // at 0.002 s it prints 0.50, meaning CallMCPTool manages half of Invoke's calls per second.
  std::printf(
      "cat, median of %d alternating calls each: CallMCPTool %.0f calls/s, Invoke of the same "
      "ability %.0f calls/s (CallMCPTool/Invoke %.2f), governed execution alone %.0f calls/s\n",
      kCallPairs, 1.0 / median(tool), 1.0 / median(invoke), median(invoke) / median(tool),
      1.0 / median(bare));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quor::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto list = reporter.seconds.find("BM_ListMcpTools");
  // The guard against 0 avoids a division by zero. For example, 0.02 s per listing prints 50.0
  // listings/s.
  if (list != reporter.seconds.end() && list->second > 0) {
    std::printf("ListMCPTools over %d activated installs: %.1f listings/s\n", kInstalls,
                1.0 / list->second);
  }
  // Runs after Google Benchmark has finished and prints on its own.
  compare_calls();
  return 0;
}
