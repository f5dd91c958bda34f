// Audit appends (with the write-ahead log writing to a temporary folder) and broadcast publish.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include "quor/v1/observe.pb.h"
#include "runtime/audit.h"
#include "runtime/sync/broadcast.h"
#include "runtime/wal.h"
#include "state/runtime_state.h"
#include "support/e2e_harness.h"
#include "support/state_fixture.h"

namespace {

using quor::runtime::RuntimeContext;

// One state shared by every benchmark thread, with its log writer running.
struct SharedState {
  // The folder is made before the log writer is started in it.
  SharedState() {
    dir = quor::testing::make_temp_dir("quor-bench-wal");
    fixture.state().wal_writer = quor::runtime::start_wal_writer(dir, 7);
  }
  // The writer is reset before the folder is removed, so the folder is not deleted while the
  // writer still has it open.
  ~SharedState() {
    fixture.state().wal_writer.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  // Named and passed whole: g++ 12 at -O3 takes the fixture's defaulted configuration argument
  // for partly uninitialised (-Wmaybe-uninitialized).
  quor::runtime::RuntimeConfig config;
  // Members are built in declaration order, so `config` already exists when the fixture takes it
  // here.
  quor::testing::StateFixture fixture{config};
};

// A function-local static is built once, on the first call, and its initialisation is thread-safe;
// every benchmark thread gets the same state, log writer included.
SharedState& shared() {
  static SharedState s;
  return s;
}

void BM_AuditAppend(benchmark::State& state) {
  // Each thread copies the context and runs its own io_context. The coroutine runs the whole timed
  // loop, so io.run() returns only after the loop ends.
  const RuntimeContext ctx = shared().fixture.ctx;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await quor::runtime::audit_append(ctx, "req-bench", "acme", "node-1",
                                               "node.heartbeat", "success",
                                               "{\"reason\":\"benchmark\"}");
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
// Registered twice, first with one thread and then with eight, timed by wall clock.
BENCHMARK(BM_AuditAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_BroadcastPublish(benchmark::State& state) {
  quor::runtime::sync::Broadcast<quor::v1::WatchEventsResponse> channel(8192);
  std::vector<quor::runtime::sync::Broadcast<quor::v1::WatchEventsResponse>::Receiver> receivers;
  // The number of receivers is the benchmark argument: 0, 1 or 64.
  for (int i = 0; i < state.range(0); ++i) receivers.push_back(channel.subscribe());
  quor::v1::WatchEventsResponse event;
  event.set_event_id("evt-0123456789abcdef0123456789abcdef");
  event.set_event_type("audit.node.heartbeat");
  event.set_tenant_id("acme");
  event.set_detail_json("{\"reason\":\"benchmark\"}");
  for (auto _ : state) {
    // DoNotOptimize keeps the send and its result from being dropped as unused.
    benchmark::DoNotOptimize(channel.send(event));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastPublish)->Arg(0)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
