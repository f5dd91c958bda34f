// Federation cost, with real quor_runtime processes on loopback:
// 1. Invoke of an ability bound to `true` on a member for a node of another member, which goes through
//    the hub, against an Invoke of the same ability on the owning member itself, alternating in
//    the same run: p50 and p99 of each and the latency federation adds.
// 2. One hub with 100 simulated members (one gRPC channel, 100 runtime ids, each with a few nodes
//    and abilities) that join and heartbeat at the hub's interval: the hub's CPU time and
//    resident memory over the window, beside the idle hub before anyone joined.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bound_abilities.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/federation.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace {

using quor::testing::RuntimeOptions;
using quor::testing::RuntimeProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "acme";
// The hub and every member are started with this same join token.
constexpr const char* kToken = "bench-join-token";
// The hub's fixed heartbeat rate limit is 30 per minute per member; 2.5 s keeps well inside it.
constexpr int kHeartbeatIntervalMs = 2500;

// std::exit ends the process without unwinding the stack, so local objects in the callers are not
// destroyed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "federation bench: %s\n", what.c_str());
  std::exit(1);
}

// `v` is taken by value, so sorting leaves the caller's vector as it was. The index truncates
// p·(n−1): with 200 samples and p 0.99 it is 197.01, so 197.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The hub is configured only through its environment: the join token and the heartbeat interval.
std::unique_ptr<RuntimeProcess> start_hub() {
  RuntimeOptions options;
  options.env = {{"QUOR_FEDERATION_JOIN_TOKEN", kToken},
                 {"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", std::to_string(kHeartbeatIntervalMs)}};
  auto hub = RuntimeProcess::start(options);
  if (!hub->wait_serving()) fail("the hub did not serve:\n" + hub->stderr_text());
  return hub;
}

// Each member points at the hub's loopback port with the same token and tenant, and is named by
// `label`. A lost hub link is retried after 1 s, with the backoff growing to at most 2 s.
std::unique_ptr<RuntimeProcess> start_member(const RuntimeProcess& hub, const std::string& label) {
  RuntimeOptions options;
  options.env = {{"QUOR_HUB", "http://127.0.0.1:" + std::to_string(hub.port())},
                 {"QUOR_HUB_JOIN_TOKEN", kToken},
                 {"QUOR_FEDERATION_TENANT", kTenant},
                 {"QUOR_FEDERATION_LABEL", label},
                 {"QUOR_FEDERATION_RECONNECT_INITIAL_BACKOFF_MS", "1000"},
                 {"QUOR_FEDERATION_RECONNECT_MAX_BACKOFF_MS", "2000"}};
  auto member = RuntimeProcess::start(options);
  if (!member->wait_serving()) fail(label + " did not serve:\n" + member->stderr_text());
  return member;
}

// A failure on the wire and an error in the reply are both fatal here.
void register_node(const std::shared_ptr<grpc::Channel>& channel, const std::string& node_id) {
  quor::v1::RegisterNodeRequest r;
  *r.mutable_envelope() = quor::testing::envelope(kTenant);
  r.set_node_id(node_id);
  r.add_functions("run");
  quor::v1::RegisterNodeResponse reply;
  const grpc::Status status = quor::v1::ControlPlane::NewStub(channel)->RegisterNode(
      quor::testing::context().get(), r, &reply);
  if (!status.ok() || reply.has_error()) fail("RegisterNode of " + node_id + " failed");
}

// The Invoke's reply, its wall time in microseconds stored in `micros`.
quor::v1::InvokeResponse timed_invoke(quor::v1::Invocation::Stub& stub,
                                      const quor::v1::InvokeRequest& request, double& micros) {
  quor::v1::InvokeResponse reply;
  auto ctx = quor::testing::context();
  // Each call gets its own 30 s deadline.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // Only the Invoke call itself is timed.
  const auto t0 = Clock::now();
  const grpc::Status status = stub.Invoke(ctx.get(), request, &reply);
  micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  // Only transport failures end the run here; application failures come back in the reply for the
  // caller to judge.
  if (!status.ok()) fail("Invoke transport failure: " + status.error_message());
  return reply;
}

// Starts a hub and two members, registers and binds a node on the owner, waits until the caller
// can reach it through the hub, then times both paths.
void added_latency(int samples) {
  auto hub = start_hub();
  auto owner = start_member(*hub, "bench-owner");
  auto caller = start_member(*hub, "bench-caller");
  register_node(owner->channel(), "owner-node");
  // The member advertises a node to the federation with the abilities installed on it.
  quor::testing::BoundAbilities(owner->channel()).bind(kTenant, "echo", "true", {"owner-node"});

  quor::v1::InvokeRequest request;
  *request.mutable_envelope() = quor::testing::envelope(kTenant);
  request.mutable_target()->set_node_id("owner-node");
  request.mutable_target()->set_ability_name("echo");
  request.set_function_name("run");
  request.set_arguments("1");
  request.set_timeout_seconds(10);
  auto local = quor::v1::Invocation::NewStub(owner->channel());
  auto federated = quor::v1::Invocation::NewStub(caller->channel());

  // The caller learns the owner's node from the hub at one of its next heartbeats.
  const auto until = Clock::now() + std::chrono::seconds(60);
  double micros = 0;
  // Retries every 250 ms until a federated Invoke returns state 5, which the later checks also
  // treat as success, or until 60 s have passed.
  for (;;) {
    const auto reply = timed_invoke(*federated, request, micros);
    if (reply.state() == 5) break;
    if (Clock::now() > until) {
      fail("the federated Invoke never completed: " + reply.error().code() + " " +
           reply.error().message() + "\nhub:\n" + hub->stdout_text() + "\ncaller:\n" +
           caller->stdout_text() + "\nowner:\n" + owner->stdout_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::vector<double> local_us;
  std::vector<double> federated_us;
  // Local and federated calls alternate one by one, so any drift in the machine's load falls on
  // both series.
  for (int i = 0; i < samples; ++i) {
    if (timed_invoke(*local, request, micros).state() != 5) fail("a local Invoke failed");
    local_us.push_back(micros);
    if (timed_invoke(*federated, request, micros).state() != 5) fail("a federated Invoke failed");
    federated_us.push_back(micros);
  }
  const double lp50 = percentile(local_us, 0.5), lp99 = percentile(local_us, 0.99);
  const double fp50 = percentile(federated_us, 0.5), fp99 = percentile(federated_us, 0.99);
  std::printf("Invoke of an ability bound to `true`, %d sequential calls each, alternating:\n", samples);
  std::printf("  local on the owning member: p50 %8.0f us  p99 %8.0f us\n", lp50, lp99);
  std::printf("  federated via the hub:      p50 %8.0f us  p99 %8.0f us\n", fp50, fp99);
  // These are differences between percentiles, not percentiles of per-call differences.
  std::printf("  added by federation:        p50 %8.0f us  p99 %8.0f us\n", fp50 - lp50,
              fp99 - lp99);
}

struct ProcSample {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
};

// Reads utime and stime from the process's stat file, plus VmRSS and VmHWM from its status file.
ProcSample sample_process(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces, start at field 3 (state).
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are utime and stime in clock ticks. At 100 ticks per second, 150 + 100 ticks
  // give 2.5 s.
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) drops the label; stol skips the padding and stops before " kB".
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stol(line.substr(6));
  }
  return s;
}

struct SimulatedMember {
  std::string runtime_id;
  std::string federation_id;
  quor::v1::FederationHeartbeatRequest heartbeat;
};

// Each member's heartbeat is built once and reused for every send; its join request copies the
// nodes and abilities from it. Each node carries `abilities_each` abilities, so a member has
// nodes_each·abilities_each abilities in all.
std::vector<SimulatedMember> simulated_members(int count, int nodes_each, int abilities_each) {
  std::vector<SimulatedMember> members(count);
  for (int m = 0; m < count; ++m) {
    auto& member = members[m];
    member.runtime_id = "sim-runtime-" + std::to_string(m);
    auto& hb = member.heartbeat;
    *hb.mutable_envelope() = quor::testing::envelope(kTenant);
    hb.set_runtime_id(member.runtime_id);
    for (int n = 0; n < nodes_each; ++n) {
      // Node ids are prefixed with the runtime id, so they stay unique across members.
      const std::string node_id = member.runtime_id + "-node-" + std::to_string(n);
      auto* node = hb.add_local_nodes();
      node->set_node_id(node_id);
      node->set_tenant_id(kTenant);
      node->set_state(1);
      node->add_functions("run");
      for (int a = 0; a < abilities_each; ++a) {
        auto* ability = hb.add_local_abilities();
        ability->set_ability_name("ability-" + std::to_string(a));
        ability->set_version("1.0.0");
        ability->add_function_names("run");
        ability->set_node_id(node_id);
        ability->set_state(6);
        ability->set_state_version(1);
        node->add_abilities(ability->ability_name());
      }
    }
  }
  return members;
}

// Heartbeats in flight and their outcomes, shared with the callbacks.
struct HeartbeatTally {
  // Incremented before each send and decremented as the last step of its callback; the caller
  // waits for zero before `tally` goes out of scope.
  std::atomic<long> in_flight{0};
  std::atomic<long> sent{0};
  std::atomic<long> refused{0};
  std::mutex mu;
  std::vector<double> latency_us;
};

struct HeartbeatCall {
  grpc::ClientContext ctx;
  quor::v1::FederationHeartbeatResponse reply;
  Clock::time_point start;
};

void send_heartbeat(quor::v1::Federation::Stub& stub, const SimulatedMember& member,
                    HeartbeatTally& tally) {
  // The call state lives on the heap and is freed in the callback. The request is
  // `member.heartbeat`, read through a pointer, so the member must outlive the call.
  auto* call = new HeartbeatCall;
  call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  call->start = Clock::now();
  tally.in_flight.fetch_add(1);
  tally.sent.fetch_add(1);
  stub.async()->FederationHeartbeat(
      &call->ctx, &member.heartbeat, &call->reply, [call, &tally](grpc::Status status) {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - call->start)
                              .count();
        if (!status.ok() || call->reply.has_error()) tally.refused.fetch_add(1);
        {
          std::lock_guard lock(tally.mu);
          tally.latency_us.push_back(us);
        }
        // The in-flight decrement comes last, so once the waiter sees zero, no callback touches
        // the call or the tally again.
        delete call;
        tally.in_flight.fetch_sub(1);
      });
}

void hub_under_members(int member_count, int seconds) {
  constexpr int kNodesEach = 3;
  constexpr int kAbilitiesEach = 2;
  auto hub = start_hub();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle

  // The idle hub is sampled 10 s apart; the CPU figure below divides by the same 10.
  const ProcSample idle0 = sample_process(hub->pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const ProcSample idle1 = sample_process(hub->pid());

  auto channel = grpc::CreateChannel(hub->address(), grpc::InsecureChannelCredentials());
  auto stub = quor::v1::Federation::NewStub(channel);
  auto members = simulated_members(member_count, kNodesEach, kAbilitiesEach);
  // Joins are sent one at a time and synchronously. An empty federation id also counts as a
  // failure, and the id is then stamped into that member's heartbeat.
  for (auto& member : members) {
    quor::v1::JoinFederationRequest join;
    *join.mutable_envelope() = member.heartbeat.envelope();
    join.set_runtime_id(member.runtime_id);
    join.set_runtime_label(member.runtime_id);
    *join.mutable_local_nodes() = member.heartbeat.local_nodes();
    *join.mutable_local_abilities() = member.heartbeat.local_abilities();
    join.set_join_token(kToken);
    quor::v1::JoinFederationResponse joined;
    const grpc::Status status = stub->JoinFederation(quor::testing::context().get(), join, &joined);
    if (!status.ok() || joined.federation_id().empty()) {
      fail("JoinFederation of " + member.runtime_id + " failed: " + joined.error().message());
    }
    member.federation_id = joined.federation_id();
    member.heartbeat.set_federation_id(joined.federation_id());
  }
  const ProcSample joined = sample_process(hub->pid());

  // Each member heartbeats once per interval, the members spread evenly over it.
  HeartbeatTally tally;
  const auto interval = std::chrono::milliseconds(kHeartbeatIntervalMs);
  // The sends are spread evenly over one interval. With 100 members and 2500 ms, one heartbeat
  // goes out every 25 ms, and members[k % count] cycles so each member sends once per interval.
  const auto step = interval / member_count;
  const auto start = Clock::now();
  // Two intervals of warm-up (5 s at the default) come before the window of `seconds`.
  const auto warm_until = start + interval * 2;
  const auto until = warm_until + std::chrono::seconds(seconds);
  ProcSample window_start;
  bool measuring = false;
  long peak_rss = 0;
  auto next_sample = warm_until;
  for (long k = 0;; ++k) {
    const auto due = start + step * k;
    // Send times come from the fixed schedule start + step·k, not from the previous send, so a
    // late wake-up does not shift later sends.
    if (due >= until) break;
    std::this_thread::sleep_until(due);
    // At the first tick past warm-up, the window's start is sampled and the tallies are reset, so
    // the counts and latencies describe the window.
    if (!measuring && Clock::now() >= warm_until) {
      window_start = sample_process(hub->pid());
      std::lock_guard lock(tally.mu);
      tally.latency_us.clear();
      tally.sent = 0;
      tally.refused = 0;
      measuring = true;
    }
    // RSS is sampled at most about once per second, and only on send ticks.
    if (measuring && Clock::now() >= next_sample) {
      peak_rss = std::max(peak_rss, sample_process(hub->pid()).rss_kib);
      next_sample += std::chrono::seconds(1);
    }
    send_heartbeat(*stub, members[k % member_count], tally);
  }
  // The window closes at the last scheduled send. Calls still in flight are awaited after this
  // sample, so their time is not counted.
  const ProcSample window_end = sample_process(hub->pid());
  while (tally.in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // CPU seconds per wall second give a fraction of one core: 0.3 s over 10 s is 0.03, printed as
  // 3.00%.
  const double idle_cpu = (idle1.cpu_seconds - idle0.cpu_seconds) / 10.0;
  const double busy_cpu =
      (window_end.cpu_seconds - window_start.cpu_seconds) / static_cast<double>(seconds);
  std::vector<double> latency;
  {
    std::lock_guard lock(tally.mu);
    // The latencies are copied under the lock, so the percentile sort works on a private vector.
    latency = tally.latency_us;
  }
  std::printf(
      "Hub with %d members (%d nodes, %d abilities each) heartbeating every %d ms, %d s window:\n",
      member_count, kNodesEach, kNodesEach * kAbilitiesEach, kHeartbeatIntervalMs, seconds);
  std::printf("  heartbeats %ld (%.1f/s), refused %ld, latency p50 %.0f us p99 %.0f us\n",
              tally.sent.load(), static_cast<double>(tally.sent.load()) / seconds,
              tally.refused.load(), percentile(latency, 0.5), percentile(latency, 0.99));
  std::printf("  hub CPU: %.2f%% of one core (idle hub before joins: %.2f%%)\n", busy_cpu * 100,
              idle_cpu * 100);
  std::printf("  hub resident memory: idle %ld KiB, after joins %ld KiB, window %ld -> %ld KiB "
              "(peak sampled %ld KiB, high-water %ld KiB)\n",
              idle1.rss_kib, joined.rss_kib, window_start.rss_kib, window_end.rss_kib,
              std::max(peak_rss, window_end.rss_kib), window_end.hwm_kib);
  // Resident memory growth from the idle hub spread over the members: for example, (60000 − 40000)
  // KiB over 100 members is 200 KiB each.
  std::printf("  per member beyond the idle hub: %.1f KiB\n",
              static_cast<double>(window_end.rss_kib - idle1.rss_kib) / member_count);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are Invoke samples, simulated members and window seconds. atoi gives 0 for text that
  // is not a number, which the check below rejects.
  const int samples = argc > 1 ? std::atoi(argv[1]) : 200;
  const int members = argc > 2 ? std::atoi(argv[2]) : 100;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (samples < 1 || members < 1 || seconds < 1) fail("arguments must be positive");
  // The runtimes that added_latency starts are released when it returns, before the second phase
  // starts its own hub.
  added_latency(samples);
  hub_under_members(members, seconds);
  return 0;
}
