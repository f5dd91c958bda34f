// Voice signalling at scale against the running runtime (loopback only). Starts quor_runtime,
// opens 1,000 calls with 16 participants each and has every participant report its network
// metrics once a second (16,000 reports per second, paced): the runtime's CPU (cores busy) and
// resident memory while it does. Then call events fanned out to 100 watchers of one call: paced
// rounds of rising publication rate until the watchers no longer keep up, and one round as fast
// as the runtime takes the publications; events per second published and delivered. Then, on a
// fresh runtime with a short call retention, the resident memory before, with 1,000 ended calls
// holding an event history, and once their retention has passed.
//
// Usage: quor_bench_voice [seconds of metrics load, default 10] [seconds per fan-out round,
// default 3] [phases: all (default) or retention] [call retention of the memory phase in ms,
// default 10000]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quor/v1/voice.grpc.pb.h"
#include "support/e2e_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stub = quor::v1::Voice::Stub;
using AsyncStub = std::remove_pointer_t<decltype(std::declval<Stub&>().async())>;

constexpr const char* kTenant = "bench";
constexpr int kChannels = 4;
constexpr int kCalls = 1000;
constexpr int kParticipants = 16;
constexpr int kWatchers = 100;

// prefix + decimal number (built by appending: g++ 12 misreads `"literal" + std::to_string`).
std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

std::string principal_of(long call, long participant) {
  std::string out = numbered("p", call);
  out += '-';
  out += std::to_string(participant);
  return out;
}

quor::v1::Envelope envelope(const std::string& principal) {
  quor::v1::Envelope e;
  e.set_tenant_id(kTenant);
  e.set_principal_id(principal);
  return e;
}

// The runtime's resident memory (KiB) and CPU time (seconds, user + system) from /proc.
struct ProcessUsage {
  long rss_kib = -1;
  double cpu_seconds = 0;
};

ProcessUsage usage_of(pid_t pid) {
  ProcessUsage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) {
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  return u;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Sends one call; `done` learns whether it succeeded both on the wire and in the reply.
template <typename Request, typename Response, typename Done>
void call_async(Stub& stub,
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

// Runs `count` calls with at most `in_flight` outstanding; call i may not start before
// `start + i * spacing` (no spacing: as fast as they complete). `issue(stub, i, done)` starts
// call i. Returns when all have completed.
struct Driver {
  Driver(std::vector<std::unique_ptr<Stub>>& stubs, long count, int in_flight,
         Clock::time_point start, Clock::duration spacing = {})
      : stubs(stubs), count(count), in_flight(in_flight), start(start), spacing(spacing) {}

  std::vector<std::unique_ptr<Stub>>& stubs;
  const long count;
  const int in_flight;
  const Clock::time_point start;
  const Clock::duration spacing;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> micros;
  long failures = 0;
  long completed = 0;
  long next = 0;
  int outstanding = 0;

  template <typename Issue>
  void run(Issue issue) {
    std::unique_lock lock(mu);
    while (next < count || outstanding > 0) {
      if (next < count && outstanding < in_flight) {
        const Clock::time_point due = start + spacing * next;
        if (Clock::now() < due) {
          cv.wait_until(lock, due);
          continue;
        }
        const long i = next++;
        ++outstanding;
        lock.unlock();
        const auto t0 = Clock::now();
        issue(*stubs[static_cast<std::size_t>(i % kChannels)], i, [this, t0](bool ok) {
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          std::lock_guard guard(mu);
          micros.push_back(us);
          if (!ok) ++failures;
          ++completed;
          --outstanding;
          cv.notify_all();
        });
        lock.lock();
      } else {
        cv.wait(lock);
      }
    }
  }
};

void setup_calls(std::vector<std::unique_ptr<Stub>>& stubs) {
  Driver create{stubs, kCalls, 128, Clock::now()};
  create.run([](Stub& stub, long i, auto done) {
    quor::v1::CreateCallRequest req;
    *req.mutable_envelope() = envelope("owner");
    req.set_call_id(numbered("call-", i));
    req.set_participant_limit(kParticipants);
    call_async(stub, &AsyncStub::CreateCall, std::move(req), done);
  });
  Driver join{stubs, static_cast<long>(kCalls) * kParticipants, 128, Clock::now()};
  join.run([](Stub& stub, long i, auto done) {
    const long call = i / kParticipants;
    const long who = i % kParticipants;
    quor::v1::JoinCallRequest req;
    *req.mutable_envelope() = envelope(principal_of(call, who));
    req.set_call_id(numbered("call-", call));
    req.set_participant_id(numbered("p", who));
    req.set_node_id(numbered("node-", who));
    call_async(stub, &AsyncStub::JoinCall, std::move(req), done);
  });
  std::printf("  set up %d calls, %d participants each (failures: %ld creates, %ld joins)\n",
              kCalls, kParticipants, create.failures, join.failures);
}

void metrics_phase(std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid, double seconds) {
  constexpr long kPerSecond = static_cast<long>(kCalls) * kParticipants;
  const long total = static_cast<long>(seconds * kPerSecond);
  const ProcessUsage before = usage_of(pid);
  const auto t0 = Clock::now();
  Driver load{stubs, total, 2048, t0,
              std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(1.0 / static_cast<double>(kPerSecond)))};
  load.run([](Stub& stub, long i, auto done) {
    // Participant order within each second: every participant once, calls interleaved.
    const long slot = i % kPerSecond;
    const long call = slot % kCalls;
    const long who = slot / kCalls;
    quor::v1::ReportCallMetricsRequest req;
    *req.mutable_envelope() = envelope(principal_of(call, who));
    req.set_call_id(numbered("call-", call));
    req.set_participant_id(numbered("p", who));
    auto& m = *req.mutable_metrics();
    m.set_rtt_ms(40.0 + static_cast<double>(i % 7));
    m.set_jitter_ms(4.0 + static_cast<double>(i % 3));
    m.set_packet_loss_ratio(0.002);
    m.set_concealed_samples(static_cast<std::uint32_t>(i % 50));
    m.set_audio_level_dbov(-22.0);
    call_async(stub, &AsyncStub::ReportCallMetrics, std::move(req), done);
  });
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const ProcessUsage after = usage_of(pid);
  std::printf(
      "  %ld reports in %.1f s: %.0f reports/s (target %ld/s), failures %ld\n"
      "  latency p50 %.0f us, p99 %.0f us\n"
      "  runtime CPU: %.2f cores busy (%.1f CPU-s); RSS %ld -> %ld KiB\n",
      load.completed, elapsed, static_cast<double>(load.completed) / elapsed, kPerSecond,
      load.failures, percentile(load.micros, 0.5), percentile(load.micros, 0.99),
      (after.cpu_seconds - before.cpu_seconds) / elapsed, after.cpu_seconds - before.cpu_seconds,
      before.rss_kib, after.rss_kib);
}

// One watcher of the fan-out call: counts events until the terminal one or the stream's end.
struct Watcher {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<quor::v1::CallEvent>> reader;
  std::thread thread;
  std::atomic<long> events{0};
  std::atomic<bool> subscribed{false};
  grpc::Status status;
  Clock::time_point finished;
};

// What one round of the fan-out gave.
struct FanOut {
  double published_per_second = 0;
  double delivered_per_second = 0;
  long lagged = 0;
  // Every watcher had every event within a second of the last publication.
  bool kept_up = false;
};

// One round on a fresh call with fresh watchers: `events` call events published at `rate` per
// second (0: as fast as the runtime takes them), then the call ends and every watcher drains.
FanOut fan_out_round(std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid, int round, long rate,
                     long events) {
  const std::string call_id = numbered("fan-out-", round);
  {
    quor::v1::CreateCallRequest create;
    *create.mutable_envelope() = envelope("owner");
    create.set_call_id(call_id);
    quor::v1::CreateCallResponse created;
    grpc::ClientContext c1;
    stubs[0]->CreateCall(&c1, create, &created);
    quor::v1::JoinCallRequest join;
    *join.mutable_envelope() = envelope("speaker");
    join.set_call_id(call_id);
    join.set_participant_id("speaker");
    quor::v1::JoinCallResponse joined;
    grpc::ClientContext c2;
    stubs[0]->JoinCall(&c2, join, &joined);
  }
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int w = 0; w < kWatchers; ++w) {
    auto watcher = std::make_unique<Watcher>();
    quor::v1::WatchCallEventsRequest req;
    *req.mutable_envelope() = envelope("owner");
    req.set_call_id(call_id);
    // Replays the two events so far: once a watcher holds them it is subscribed.
    watcher->reader =
        stubs[static_cast<std::size_t>(w % kChannels)]->WatchCallEvents(&watcher->ctx, req);
    Watcher* self = watcher.get();
    watcher->thread = std::thread([self] {
      quor::v1::CallEvent event;
      while (self->reader->Read(&event)) {
        if (event.sequence() >= 2) self->subscribed = true;
        self->events++;
        if (event.terminal()) break;
      }
      self->status = self->reader->Finish();
      self->finished = Clock::now();
    });
    watchers.push_back(std::move(watcher));
  }
  for (auto& w : watchers) {
    while (!w->subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const ProcessUsage before = usage_of(pid);
  const auto t0 = Clock::now();
  const Clock::duration spacing =
      rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(1.0 / static_cast<double>(rate)))
               : Clock::duration{};
  Driver publish{stubs, events, 64, t0, spacing};
  publish.run([&call_id](Stub& stub, long i, auto done) {
    quor::v1::UpdateMediaPathRequest req;
    *req.mutable_envelope() = envelope("speaker");
    req.set_call_id(call_id);
    req.set_participant_id("speaker");
    req.set_muted(i % 2 == 0);
    call_async(stub, &AsyncStub::UpdateMediaPath, std::move(req), done);
  });
  const double publish_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    quor::v1::EndCallRequest end;
    *end.mutable_envelope() = envelope("owner");
    end.set_call_id(call_id);
    quor::v1::EndCallResponse ended;
    grpc::ClientContext c;
    stubs[0]->EndCall(&c, end, &ended);
  }
  long delivered = 0;
  FanOut out;
  Clock::time_point last = t0;
  for (auto& w : watchers) {
    w->thread.join();
    delivered += w->events - 2;  // the replayed two came before the clock started
    if (w->status.error_code() == grpc::StatusCode::ABORTED) ++out.lagged;
    last = std::max(last, w->finished);
  }
  const double deliver_seconds = std::chrono::duration<double>(last - t0).count();
  const ProcessUsage after = usage_of(pid);
  out.published_per_second = static_cast<double>(publish.completed) / publish_seconds;
  out.delivered_per_second = static_cast<double>(delivered) / deliver_seconds;
  out.kept_up = out.lagged == 0 && deliver_seconds <= publish_seconds + 1.0;
  std::printf(
      "  %-7s %6.0f published/s (%ld in %.1f s, failures %ld) -> %7.0f delivered/s in all, %5.0f "
      "per watcher, last delivery after %.1f s; %3ld of %d watchers cut off for lagging; "
      "runtime %.2f cores, RSS %ld KiB\n",
      rate > 0 ? numbered("", rate).c_str() : "unpaced", out.published_per_second,
      publish.completed, publish_seconds, publish.failures, out.delivered_per_second,
      out.delivered_per_second / kWatchers, deliver_seconds, out.lagged, kWatchers,
      (after.cpu_seconds - before.cpu_seconds) / deliver_seconds, after.rss_kib);
  return out;
}

// Paced rounds of rising rate until the watchers no longer keep up, then one unpaced round.
void fan_out_phase(std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid, double seconds) {
  int round = 0;
  long best_rate = 0;
  double best_delivered = 0;
  for (const long rate : {25L, 50L, 100L, 150L, 200L, 300L, 500L, 1000L, 2000L, 5000L}) {
    const FanOut r = fan_out_round(stubs, pid, round++, rate,
                                   static_cast<long>(static_cast<double>(rate) * seconds));
    if (!r.kept_up) break;
    best_rate = rate;
    best_delivered = r.delivered_per_second;
  }
  fan_out_round(stubs, pid, round, 0, 20000);
  std::printf(
      "  highest publication rate every watcher kept up with: %ld events/s (%.0f delivered/s in "
      "all)\n",
      best_rate, best_delivered);
}

// Four stubs, each on a connection of its own.
std::vector<std::unique_ptr<Stub>> connect(const std::string& address) {
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int c = 0; c < kChannels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("quor.bench.channel", c);  // a distinct argument gives each its own connection
    stubs.push_back(quor::v1::Voice::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
  }
  return stubs;
}

constexpr int kRetainedParticipants = 4;
constexpr int kRetainedReports = 25;
// The call retention of the memory phase; a fourth argument replaces it (86400000, the default,
// shows a runtime that keeps its ended calls for the whole run).
std::string retention_ms = "10000";

// Whether the call is gone: GetCall answers it as unknown.
bool call_gone(Stub& stub, const std::string& call_id) {
  quor::v1::GetCallRequest req;
  *req.mutable_envelope() = envelope("owner");
  req.set_call_id(call_id);
  quor::v1::GetCallResponse resp;
  grpc::ClientContext ctx;
  return stub.GetCall(&ctx, req, &resp).ok() && resp.error().code() == "QUOR_VOICE_CALL_NOT_FOUND";
}

// One round: 1,000 calls whose 4 participants report metrics 25 times each (106 events per
// call), all ended together; the resident memory with them, and once every one answers as
// unknown (a runtime that keeps ended calls is given the retention and two sweeps).
struct RetainedRound {
  long with_calls = 0;
  long after = 0;
  long gone = 0;
  double gone_after_seconds = 0;
  long failures = 0;
};

RetainedRound retained_round(std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid,
                             const std::string& prefix) {
  auto id = [&prefix](long call) { return numbered(prefix.c_str(), call); };
  RetainedRound round;
  Driver create{stubs, kCalls, 128, Clock::now()};
  create.run([&](Stub& stub, long i, auto done) {
    quor::v1::CreateCallRequest req;
    *req.mutable_envelope() = envelope("owner");
    req.set_call_id(id(i));
    call_async(stub, &AsyncStub::CreateCall, std::move(req), done);
  });
  Driver join{stubs, static_cast<long>(kCalls) * kRetainedParticipants, 128, Clock::now()};
  join.run([&](Stub& stub, long i, auto done) {
    const long call = i / kRetainedParticipants;
    const long who = i % kRetainedParticipants;
    quor::v1::JoinCallRequest req;
    *req.mutable_envelope() = envelope(principal_of(call, who));
    req.set_call_id(id(call));
    req.set_participant_id(numbered("p", who));
    call_async(stub, &AsyncStub::JoinCall, std::move(req), done);
  });
  Driver report{stubs, static_cast<long>(kCalls) * kRetainedParticipants * kRetainedReports, 512,
                Clock::now()};
  report.run([&](Stub& stub, long i, auto done) {
    const long slot = i % (static_cast<long>(kCalls) * kRetainedParticipants);
    const long call = slot / kRetainedParticipants;
    const long who = slot % kRetainedParticipants;
    quor::v1::ReportCallMetricsRequest req;
    *req.mutable_envelope() = envelope(principal_of(call, who));
    req.set_call_id(id(call));
    req.set_participant_id(numbered("p", who));
    auto& m = *req.mutable_metrics();
    m.set_rtt_ms(40.0 + static_cast<double>(i % 7));
    m.set_jitter_ms(4.0);
    m.set_packet_loss_ratio(0.002);
    m.set_audio_level_dbov(-22.0);
    call_async(stub, &AsyncStub::ReportCallMetrics, std::move(req), done);
  });
  Driver end{stubs, kCalls, 128, Clock::now()};
  end.run([&](Stub& stub, long i, auto done) {
    quor::v1::EndCallRequest req;
    *req.mutable_envelope() = envelope("owner");
    req.set_call_id(id(i));
    call_async(stub, &AsyncStub::EndCall, std::move(req), done);
  });
  round.failures = create.failures + join.failures + report.failures + end.failures;
  const auto ended_at = Clock::now();
  round.with_calls = usage_of(pid).rss_kib;

  const auto give_up = ended_at + std::chrono::seconds(45);
  for (long i = 0; i < kCalls; ++i) {
    bool gone = false;
    while (!(gone = call_gone(*stubs[0], id(i))) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (gone) ++round.gone;
  }
  round.gone_after_seconds = std::chrono::duration<double>(Clock::now() - ended_at).count();
  // A second for the allocator to settle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  round.after = usage_of(pid).rss_kib;
  return round;
}

// A fresh runtime whose ended calls leave `retention_ms` after they end. The first round also
// grows what serving that load takes once (connection buffers, the allocator's per-thread
// arenas), so the level before each later round is the one its ended calls must return to.
void retention_phase() {
  quor::testing::RuntimeOptions options;
  options.env = {{"QUOR_VOICE_CALL_RETENTION_MS", retention_ms}};
  auto runtime = quor::testing::RuntimeProcess::start(std::move(options));
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start: %s\n", runtime->stderr_text().c_str());
    return;
  }
  const pid_t pid = runtime->pid();
  std::vector<std::unique_ptr<Stub>> stubs = connect(runtime->address());
  for (auto& stub : stubs) call_gone(*stub, "warm-up");  // every connection open
  long before = usage_of(pid).rss_kib;
  std::printf("  RSS at start %ld KiB\n", before);
  for (const char* prefix : {"first-", "second-", "third-"}) {
    const RetainedRound r = retained_round(stubs, pid, prefix);
    std::printf(
        "  round %-7s RSS before %ld KiB, with the ended calls %ld KiB (%+.1f KiB per call), "
        "after their retention %ld KiB (%+.1f%% of before, %s); %ld of %d calls gone %.1f s "
        "after they ended; %ld failed requests\n",
        prefix, before, r.with_calls, static_cast<double>(r.with_calls - before) / kCalls, r.after,
        100.0 * static_cast<double>(r.after - before) / static_cast<double>(before),
        r.after <= before + before / 10 ? "within 10%" : "NOT within 10%", r.gone, kCalls,
        r.gone_after_seconds, r.failures);
    before = r.after;
  }
  runtime->stop();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
  const double fan_out_seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  const std::string phases = argc > 3 ? argv[3] : "all";
  if (argc > 4) retention_ms = argv[4];
  if (phases == "retention" || phases == "all") {
    std::printf("%d ended calls with %d participants reporting %d times each, retention %s ms:\n",
                kCalls, kRetainedParticipants, kRetainedReports, retention_ms.c_str());
    retention_phase();
    if (phases == "retention") return 0;
  }
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start: %s\n", runtime->stderr_text().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Stub>> stubs = connect(runtime->address());
  const pid_t pid = runtime->pid();
  std::printf("voice at scale (runtime on %s, RSS at start %ld KiB, %u hardware threads)\n",
              runtime->address().c_str(), usage_of(pid).rss_kib,
              std::thread::hardware_concurrency());

  setup_calls(stubs);
  std::printf("  RSS after set-up: %ld KiB\n", usage_of(pid).rss_kib);
  std::printf("metrics, every participant once a second for %.0f s:\n", seconds);
  metrics_phase(stubs, pid, seconds);
  std::printf("call event fan-out to %d watchers, %.0f s per paced round:\n", kWatchers,
              fan_out_seconds);
  fan_out_phase(stubs, pid, fan_out_seconds);
  runtime->stop();
  return 0;
}
