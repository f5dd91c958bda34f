// Missions in-process, on a runtime pool of one thread per core (no gRPC):
// 1. A 1,000-step mission of an unbound ability, as a long chain and as a wide DAG (one root,
//    998 steps after it, one step after all of them), from CreateMission until the mission is
//    Completed, against the same 1,000 step invocations made directly through Invoke in the same
//    order and parallelism (one at a time for the chain, the mission's parallel limit for the
//    middle of the DAG). Rounds alternate; the medians give the orchestration overhead per step.
// 2. 10,000 completed missions of 8 steps each (root, 6 in parallel, join) kept in the registry:
//    the process's resident memory before and after (the step invocation records are retained
//    too), and the heap in use by the missions alone and by their invocation records, measured
//    by dropping the records and then the missions.
//
// Usage: quor_bench_mission [rounds, default 5] [retained missions, default 10000]

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "runtime/clock.h"
#include "services/control_plane/control_plane.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/invoke_handler.h"
#include "services/mission/mission_create.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_state.h"
#include "services/mission/mission_step.h"
#include "services/service_states.h"
#include "state/runtime_state.h"

namespace {

using quor::bench::median;

using Clock = std::chrono::steady_clock;
using quor::runtime::RuntimeContext;
constexpr const char* kTenant = "bench";
constexpr const char* kNode = "node-a";
// Also used as the runtime's maximum mission size, so that a 1,000-step plan is accepted.
constexpr int kSteps = 1000;

// Prints to stderr and exits with status 1, so no figure is printed from a run that went wrong.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Returns VmRSS in KiB: substr(6) drops "VmRSS:", stol skips the spaces and stops at " kB".
// Returns -1 when the status file has no such line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The node steps run on, offering the function "run".
asio::awaitable<bool> register_node(const RuntimeContext& ctx) {
  quor::v1::RegisterNodeRequest request;
  request.mutable_envelope()->set_tenant_id(kTenant);
  request.set_node_id(kNode);
  request.add_functions("run");
  quor::runtime::OperationContext call;
  auto reply = co_await quor::runtime::control_plane::handle_register_node(ctx, request, call);
  // True only when the handler produced a reply and that reply carries no error.
  co_return reply.has_reply() && !reply.reply().has_error();
}

// Hosts the runtime in this process: the RuntimeContext gets a four-thread blocking pool and the
// io_context, which one thread per core runs. The work guard keeps io.run() from returning while
// nothing is queued; the destructor drops it and stops io before joining the threads.
struct Runtime {
  Runtime() {
    quor::runtime::RuntimeConfig config;
    config.max_mission_steps = kSteps;
    // Raised far above what the rounds call, so the rate limit does not refuse step or direct
    // invocations.
    config.rate_limit_per_window = 2'000'000'000;
    ctx = {quor::runtime::kRuntimeVersion, quor::runtime::make_runtime_state(config),
           std::make_shared<quor::runtime::SystemClock>(), blocking.get_executor(),
           io.get_executor()};
    // hardware_concurrency() may return 0 when unknown; max keeps at least one pool thread.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    // Runs after the pool threads start, because wait() needs them to run the coroutine; every
    // step targets this node.
    if (!wait(register_node(ctx))) fail("RegisterNode failed");
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Runs `task` on the pool and waits for its value.
  template <typename T>
  T wait(asio::awaitable<T> task) {
    // The completion handler fulfils the promise on a pool thread; future.get() blocks the caller
    // and rethrows any exception the coroutine threw.
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io, std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    return future.get();
  }

  asio::thread_pool blocking{4};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  RuntimeContext ctx;
};

quor::v1::MissionStep step(const std::string& id, const std::vector<std::string>& deps) {
  quor::v1::MissionStep s;
  s.set_step_id(id);
  s.set_step_name(id);
  s.set_function_name("run");
  s.set_arguments("{}");
  s.set_target_node_id(kNode);
  for (const auto& d : deps) s.add_depends_on(d);
  return s;
}

std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// s0 to s999, each after the one before, so only one step is ever ready at a time.
std::vector<quor::v1::MissionStep> chain_plan() {
  std::vector<quor::v1::MissionStep> plan;
  for (int i = 0; i < kSteps; ++i) {
    plan.push_back(step(numbered("s", i), i == 0 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{numbered("s", i - 1)}));
  }
  return plan;
}

// One root, `middle` steps after it, one step after all of them.
std::vector<quor::v1::MissionStep> wide_plan(int middle) {
  std::vector<quor::v1::MissionStep> plan{step("root", {})};
  std::vector<std::string> all;
  for (int i = 0; i < middle; ++i) {
    all.push_back(numbered("s", i));
    plan.push_back(step(all.back(), {"root"}));
  }
  plan.push_back(step("join", all));
  return plan;
}

// Creates and then dispatches the mission with one OperationContext; returns false if either is
// refused. It returns once dispatch answers, not when the mission ends.
asio::awaitable<bool> create_and_dispatch(const RuntimeContext& ctx, std::string id,
                                          std::vector<quor::v1::MissionStep> plan) {
  quor::v1::CreateMissionRequest create;
  create.mutable_envelope()->set_tenant_id(kTenant);
  create.set_mission_id(id);
  for (auto& s : plan) *create.add_steps() = std::move(s);
  quor::runtime::OperationContext call;
  auto created = co_await quor::runtime::mission::handle_create_mission(ctx, create, call);
  if (!created.has_reply() || created.reply().has_error()) co_return false;
  quor::v1::DispatchMissionRequest dispatch;
  dispatch.mutable_envelope()->set_tenant_id(kTenant);
  dispatch.set_mission_id(id);
  auto dispatched = co_await quor::runtime::mission::handle_dispatch_mission(ctx, dispatch, call);
  co_return dispatched.has_reply() && !dispatched.reply().has_error();
}

// Reads the registry directly; 0 when no mission has the id yet.
std::int32_t mission_state(Runtime& rt, const std::string& id) {
  const auto mission = rt.ctx.state->mission->missions.get(id);
  return mission ? mission->state : 0;
}

// Partial ends a dispatch too.
bool ended(std::int32_t state) {
  return quor::runtime::mission_terminal(state) || state == quor::runtime::kMissionPartial;
}

// Seconds from CreateMission until the mission is terminal; it must end Completed.
double run_mission(Runtime& rt, const std::string& id, std::vector<quor::v1::MissionStep> plan) {
  // The clock starts before CreateMission, so create and dispatch are part of the mission time.
  const auto t0 = Clock::now();
  if (!rt.wait(create_and_dispatch(rt.ctx, id, std::move(plan)))) fail("mission refused: " + id);
  std::int32_t state = 0;
  // Polled every 200 us, so a mission's time can read up to about that much late.
  while (!ended(state = mission_state(rt, id))) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double elapsed = seconds_since(t0);
  if (state != quor::runtime::kMissionCompleted) fail("mission did not complete: " + id);
  return elapsed;
}

// Workers share the atomic cursor: each claims the next index and stops once a claimed index
// reaches `end`. A reply in any state other than 5 counts as a failure.
asio::awaitable<int> invoke_worker(const RuntimeContext& ctx,
                                   const std::vector<quor::v1::InvokeRequest>* requests,
                                   std::atomic<std::size_t>* next, std::size_t end) {
  int failures = 0;
  for (std::size_t i = (*next)++; i < end; i = (*next)++) {
    quor::runtime::OperationContext call;
    auto outcome = co_await quor::runtime::invocation::handle_invoke(ctx, (*requests)[i], call);
    if (!outcome.has_reply() || outcome.reply().state() != 5) ++failures;
  }
  co_return failures;
}

// Invokes requests [begin, end) with `parallel` calls in flight; fails on any failed call.
void invoke_range(Runtime& rt, const std::vector<quor::v1::InvokeRequest>& requests,
                  std::size_t begin, std::size_t end, std::size_t parallel) {
  // The handlers capture these locals by reference; the function does not return until the last
  // handler has brought `running` to zero and set `done`.
  std::atomic<std::size_t> next{begin};
  std::atomic<int> failures{0};
  std::atomic<std::size_t> running{parallel};
  std::promise<void> done;
  auto finished = done.get_future();
  for (std::size_t w = 0; w < parallel; ++w) {
    asio::co_spawn(rt.io, invoke_worker(rt.ctx, &requests, &next, end),
                   [&](std::exception_ptr e, int worker_failures) {
                     // A coroutine that threw counts as one failure on top of those it reported.
                     failures += worker_failures + (e ? 1 : 0);
                     if (--running == 0) done.set_value();
                   });
  }
  finished.wait();
  if (failures > 0) fail("a direct Invoke failed");
}

// The requests come from the mission code's step_invoke_request on the same plan, so the direct
// path invokes the steps the mission would.
std::vector<quor::v1::InvokeRequest> step_requests(const std::vector<quor::v1::MissionStep>& plan) {
  std::vector<quor::v1::InvokeRequest> requests;
  for (const auto& s : plan)
    requests.push_back(quor::runtime::mission::step_invoke_request(s, kTenant));
  return requests;
}

void step_overhead(Runtime& rt, int rounds) {
  // The mission's parallel limit, reused for the direct run of the DAG's middle steps.
  const std::size_t parallel = rt.ctx.state->config.max_mission_parallel_steps;
  std::vector<double> chain_mission, chain_direct, wide_mission, wide_direct;
  for (int round = 0; round < rounds; ++round) {
    // The round number keeps each mission id new.
    chain_mission.push_back(run_mission(rt, numbered("chain-", round), chain_plan()));
    auto requests = step_requests(chain_plan());
    auto t0 = Clock::now();
    invoke_range(rt, requests, 0, requests.size(), 1);
    chain_direct.push_back(seconds_since(t0));

    wide_mission.push_back(run_mission(rt, numbered("wide-", round), wide_plan(kSteps - 2)));
    requests = step_requests(wide_plan(kSteps - 2));
    t0 = Clock::now();
    // Mirrors the DAG: index 0 (root) alone, indices 1 to 998 at the mission's parallel limit,
    // then index 999 (join) alone.
    invoke_range(rt, requests, 0, 1, 1);
    invoke_range(rt, requests, 1, requests.size() - 1, parallel);
    invoke_range(rt, requests, requests.size() - 1, requests.size(), 1);
    wide_direct.push_back(seconds_since(t0));
  }
  // Per-step figures divide by 1,000; e.g. a mission at 120 ms against 100 ms direct gives 120 us
  // and 100 us per step, an overhead of 20 us.
  const auto report = [](const char* shape, double mission, double direct) {
    std::printf(
        "%s: mission %.1f ms, direct Invoke of the same steps %.1f ms; per step %.1f us against "
        "%.1f us: orchestration overhead %.1f us per step\n",
        shape, mission * 1e3, direct * 1e3, mission / kSteps * 1e6, direct / kSteps * 1e6,
        (mission - direct) / kSteps * 1e6);
  };
  std::printf("1,000-step missions of an unbound ability, medians of %d rounds:\n", rounds);
  // Each median is taken separately, so overhead is the difference of medians, not the median of
  // differences.
  report("  long chain", median(chain_mission), median(chain_direct));
  report("  wide DAG (1 + 998 + 1)", median(wide_mission), median(wide_direct));
}

// Bytes the allocator has handed out and not had back: unlike the resident size, it falls as
// soon as records are freed.
std::size_t heap_in_use() {
  // glibc's count of bytes in allocated arena chunks plus bytes in mmapped blocks.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Missions go in batches of 500: all of a batch are dispatched, then each is waited for, so at
// most 500 run at once. wide_plan(6) gives the 8 steps: root, 6 in parallel, join.
void retained(Runtime& rt, int missions) {
  constexpr int kBatch = 500;
  auto& registry = rt.ctx.state->mission->missions;
  const std::size_t invocations_before = rt.ctx.state->invocation->invocations.size();
  // Hands freed heap back to the system first, so memory freed after the earlier rounds does not
  // hide the growth.
  malloc_trim(0);
  const long rss_before = rss_kib();
  for (int first = 0; first < missions; first += kBatch) {
    const int last = std::min(missions, first + kBatch);
    for (int m = first; m < last; ++m) {
      if (!rt.wait(create_and_dispatch(rt.ctx, numbered("kept-", m), wide_plan(6)))) {
        fail("a retained mission was refused");
      }
    }
    for (int m = first; m < last; ++m) {
      std::int32_t state = 0;
      while (!ended(state = mission_state(rt, numbered("kept-", m)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (state != quor::runtime::kMissionCompleted) fail("a retained mission did not complete");
    }
  }
  // Gives the pool 200 ms after the last mission ends before memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_after = rss_kib();
  const std::size_t invocations = rt.ctx.state->invocation->invocations.size() - invocations_before;
  const std::size_t heap_all = heap_in_use();
  // Order matters: clearing the invocation records first makes heap_all minus heap_missions their
  // share, and removing the missions next makes heap_missions minus heap_none theirs.
  rt.ctx.state->invocation->invocations.clear();
  const std::size_t heap_missions = heap_in_use();
  // Removes only the "kept-" missions; the warm-up, chain and wide missions stay.
  registry.remove_where(
      [](const std::string& id, const auto&) { return id.rfind("kept-", 0) == 0; });
  const std::size_t heap_none = heap_in_use();
  // As a double for the per-mission division; e.g. 20,480,000 bytes over 10,000 missions prints
  // 2.00 KiB.
  const double n = missions;
  std::printf(
      "%d retained missions of 8 steps: resident memory %ld KiB before, %ld KiB after (%.2f KiB "
      "per mission with its step invocation records, %zu of them, retained as long); heap in use "
      "by the missions alone %.2f KiB per mission, by the invocation records %.2f KiB per "
      "mission\n",
      missions, rss_before, rss_after, static_cast<double>(rss_after - rss_before) / n, invocations,
      static_cast<double>(heap_missions - heap_none) / 1024.0 / n,
      static_cast<double>(heap_all - heap_missions) / 1024.0 / n);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // atoi gives 0 for a non-numeric argument, which the check below refuses.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int missions = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (rounds < 1 || missions < 1) fail("usage: quor_bench_mission [rounds] [retained missions]");
  Runtime rt;
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  // An unmeasured chain run first, so the rounds do not carry first-use costs.
  run_mission(rt, "warm-up", chain_plan());
  step_overhead(rt, rounds);
  retained(rt, missions);
  return 0;
}
