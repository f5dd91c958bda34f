// SIGTERM with work still open on the real quor_runtime binary: a watcher that stopped reading,
// idle client connections, a unary call whose child outlives the grace, an asynchronous
// invocation's child, invocations still waiting for an invoke permit, and batch and fan-out
// children. Each time the runtime exits 0 within a bound, children killed, no child started after
// the signal, and every invocation's end in the audit trail on disk exactly once. The bounds are
// generous: they tell a bounded shutdown from one that waits for its clients or its children.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/invoke_fixture.h"
#include "quor/v1/stream.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frame = v1::StreamFrame;
using Kind = v1::StreamFrameKind;

// A connection of its own: channels with the same arguments would share one.
std::shared_ptr<grpc::Channel> own_connection(const RuntimeProcess& runtime,
                                              bool small_window = false) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Without window growth the client takes in only its first window of a reply stream that it
  // does not read.
  if (small_window) args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel =
      grpc::CreateCustomChannel(runtime.address(), grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  return channel;
}

// An asynchronous call of the `slow` ability on node-a of tenant acme.
v1::InvokeAsyncRequest slow_async_request(const std::string& request_id) {
  v1::InvokeAsyncRequest r;
  *r.mutable_envelope() = envelope("acme");
  r.mutable_envelope()->set_request_id(request_id);
  r.mutable_target()->set_node_id("node-a");
  r.mutable_target()->set_ability_name("slow");
  r.set_function_name("run");
  r.set_arguments("{}");
  return r;
}

// Runs `fn` when the scope ends, also when an assertion leaves it early.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

struct Exit {
  std::optional<int> status;
  Clock::duration took;
};

// Killed, not just left behind: gone, or a zombie waiting for its new parent.
bool killed(pid_t child) {
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid, name, state;
  return !(stat >> pid >> name >> state) || state == "Z";
}

Exit terminate(RuntimeProcess& runtime, std::chrono::seconds bound) {
  const auto start = Clock::now();
  auto status = runtime.stop(SIGTERM, bound);
  return {status, Clock::now() - start};
}

TEST(ShutdownE2e, IdleConnectionsDoNotHoldTheExit) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(own_connection(*runtime));

  const Exit exit = terminate(*runtime, 30s);
  ASSERT_EQ(exit.status, 0) << runtime->stderr_text();
  EXPECT_LT(exit.took, 6s);
}

// The watcher takes one event and then nothing more, with hundreds of 16 KiB events behind.
TEST(ShutdownE2e, AWatcherThatStoppedReadingDoesNotHoldTheExit) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  auto stub = v1::Stream::NewStub(own_connection(*runtime));

  grpc::ClientContext channel_ctx;
  auto channel = stub->OpenStream(&channel_ctx);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t acked = 0;
  std::thread replies([&] {
    Frame reply;
    while (channel->Read(&reply)) {
      std::lock_guard lock(mu);
      if (reply.type() == Kind::ACK) acked = reply.ack_body().acked_through_sequence();
      cv.notify_all();
    }
  });
  const AtExit stop_replies([&] {
    channel_ctx.TryCancel();
    replies.join();
  });
  Frame open;
  open.set_session_id("s1");
  open.set_type(Kind::OPEN);
  open.set_sequence(1);
  *open.mutable_open_body()->mutable_envelope() = envelope("acme");
  open.mutable_open_body()->set_initial_credits(1000);
  open.mutable_open_body()->mutable_target()->set_node_id("node-1");
  ASSERT_TRUE(channel->Write(open));
  constexpr std::uint64_t kLast = 600;
  for (std::uint64_t sequence = 2; sequence <= kLast; ++sequence) {
    Frame data;
    data.set_session_id("s1");
    data.set_type(Kind::DATA);
    data.set_sequence(sequence);
    data.mutable_data_body()->set_payload(std::string(16 * 1024, 'x'));
    ASSERT_TRUE(channel->Write(data));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return acked == kLast; }));
  }

  auto watcher_stub = v1::Stream::NewStub(own_connection(*runtime, true));
  v1::WatchStreamEventsRequest watch;
  *watch.mutable_envelope() = envelope("acme");
  watch.set_session_id("s1");
  watch.set_from_sequence(1);
  grpc::ClientContext watch_ctx;
  auto watcher = watcher_stub->WatchStreamEvents(&watch_ctx, watch);
  v1::WatchStreamEventsResponse first;
  ASSERT_TRUE(watcher->Read(&first));
  // Time for the runtime to fill the client's window, so that the rest waits on the client.
  std::this_thread::sleep_for(500ms);

  const Exit exit = terminate(*runtime, 60s);
  watch_ctx.TryCancel();
  while (watcher->Read(&first)) {
  }
  watcher->Finish();
  ASSERT_EQ(exit.status, 0) << runtime->stderr_text();
  EXPECT_LT(exit.took, 8s);
}

// A runtime with ability "slow" on node-a, whose child writes its pid and sleeps 20 s.
class ShutdownInvokeE2e : public InvokeE2e {
 protected:
  void SetUp() override {
    start();
    register_node("acme", "node-a");
    pid_file_ = runtime_->state_dir() / "child.pid";
    // The execution's own limit (60 s) lies beyond the child's run.
    BoundAbilities(runtime_->channel())
        .bind("acme", "slow", "sh -c 'echo $$ > " + pid_file_.string() + "; exec sleep 20'",
              {"node-a"}, {{"quor.exec.timeout_ms", "60000"}});
  }

  pid_t wait_for_child() {
    pid_t child = 0;
    for (auto until = Clock::now() + 10s; child == 0 && Clock::now() < until;) {
      std::ifstream in(pid_file_);
      in >> child;
      if (child == 0) std::this_thread::sleep_for(20ms);
    }
    return child;
  }

  bool audited(const std::string& action, const std::string& request_id) const {
    for (const auto& line : audit_lines(runtime_->state_dir() / "wal")) {
      if (line.value("action", "") == action && line.value("request_id", "") == request_id) {
        return true;
      }
    }
    return false;
  }

  fs::path pid_file_;
};

// A unary call whose child outlives the grace: the child is killed, the call answers
// cancelled, and the cancellation is in the audit trail on disk.
TEST_F(ShutdownInvokeE2e, AChildThatOutlivesTheGraceIsKilledAndRecorded) {
  v1::InvokeRequest r = request("acme", "node-a", "slow");
  r.mutable_envelope()->set_request_id("req-slow");
  auto answered = std::async(std::launch::async, [&] {
    v1::InvokeResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    const grpc::Status status = invoke_->Invoke(&ctx, r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  });
  const pid_t child = wait_for_child();
  ASSERT_GT(child, 0) << "the child did not start";

  const Exit exit = terminate(*runtime_, 60s);
  ASSERT_EQ(exit.status, 0) << runtime_->stderr_text();
  EXPECT_LT(exit.took, 16s);
  const v1::InvokeResponse reply = answered.get();
  EXPECT_EQ(reply.state(), 8) << reply.error().message();
  EXPECT_EQ(reply.error().code(), "QUOR_INVOCATION_CANCELLED");
  EXPECT_TRUE(audited("invoke.failed", "req-slow"));
  EXPECT_TRUE(killed(child));
}

// Work that no call waits for gets no grace: it is stopped and recorded once the calls are over.
TEST_F(ShutdownInvokeE2e, AnAsynchronousChildIsKilledAndRecordedAtOnce) {
  v1::InvokeAsyncResponse accepted;
  ASSERT_TRUE(
      invoke_->InvokeAsync(context().get(), slow_async_request("req-async"), &accepted).ok());
  ASSERT_FALSE(accepted.has_error()) << accepted.error().message();
  const pid_t child = wait_for_child();
  ASSERT_GT(child, 0) << "the child did not start";

  const Exit exit = terminate(*runtime_, 60s);
  ASSERT_EQ(exit.status, 0) << runtime_->stderr_text();
  EXPECT_LT(exit.took, 8s);
  EXPECT_TRUE(audited("invoke.failed", "req-async"));
  EXPECT_TRUE(killed(child));
}

// Ability "slow" on the given nodes: each child appends its pid to one log and sleeps 30 s, so a
// child started after the signal shows in the log.
class ShutdownQueueE2e : public InvokeE2e {
 protected:
  void start_with(const std::vector<std::string>& nodes, int invoke_limit = 1024) {
    start({{"QUOR_MAX_CONCURRENT_INVOKES", std::to_string(invoke_limit)}});
    pid_log_ = runtime_->state_dir() / "children.log";
    for (const std::string& node : nodes) register_node("acme", node);
    BoundAbilities(runtime_->channel())
        .bind("acme", "slow", "sh -c 'echo $$ >> " + pid_log_.string() + "; exec sleep 30'", nodes,
              {{"quor.exec.timeout_ms", "60000"}});
  }

  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    std::ifstream in(pid_log_);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Waits until `count` children have started, then a moment more, so that nothing else is on
  // its way to starting when the test goes on.
  bool children_started(std::size_t count) const {
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      if (children().size() >= count) {
        std::this_thread::sleep_for(300ms);
        return children().size() == count;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Per request id, the actions of its terminal audit lines on disk.
  std::map<std::string, std::vector<std::string>> terminal_audit() const {
    std::map<std::string, std::vector<std::string>> ends;
    for (const auto& line : audit_lines(runtime_->state_dir() / "wal")) {
      const std::string action = line.value("action", "");
      if (action == "invoke.completed" || action == "invoke.failed") {
        ends[line.value("request_id", "")].push_back(action);
      }
    }
    return ends;
  }

  static void expect_shutdown_cancel(std::int32_t state, const v1::Error& error,
                                     const std::string& what) {
    EXPECT_EQ(state, 8) << what;
    EXPECT_EQ(error.code(), "QUOR_INVOCATION_CANCELLED") << what;
    EXPECT_EQ(error.message(), "invocation cancelled: runtime shutting down") << what;
    EXPECT_TRUE(error.retryable()) << what;
  }

  fs::path pid_log_;
};

// Four run, four wait for a permit: at SIGINT the waiting ones end without ever starting a child,
// and every one of the eight has exactly one terminal audit line.
TEST_F(ShutdownQueueE2e, QueuedAsyncInvocationsNeverStartAndAreEachAuditedOnce) {
  start_with({"node-a"}, 4);
  for (int i = 0; i < 8; ++i) {
    const v1::InvokeAsyncRequest r = slow_async_request("req-async-" + std::to_string(i));
    v1::InvokeAsyncResponse accepted;
    ASSERT_TRUE(invoke_->InvokeAsync(context().get(), r, &accepted).ok());
    ASSERT_FALSE(accepted.has_error()) << accepted.error().message();
  }
  ASSERT_TRUE(children_started(4)) << children().size() << " children";

  const auto status = runtime_->stop(SIGINT, 30s);
  ASSERT_EQ(status, 0) << runtime_->stderr_text();
  const std::vector<pid_t> started = children();
  EXPECT_EQ(started.size(), 4u) << "children started after the signal";
  for (pid_t child : started) EXPECT_TRUE(killed(child)) << child;
  const auto ends = terminal_audit();
  for (int i = 0; i < 8; ++i) {
    const std::string id = "req-async-" + std::to_string(i);
    const auto it = ends.find(id);
    ASSERT_NE(it, ends.end()) << id << " has no terminal audit line";
    EXPECT_EQ(it->second, std::vector<std::string>{"invoke.failed"}) << id;
  }
}

// With one permit, a unary call waiting behind a running one answers cancelled at the signal,
// long before the grace ends; the running one is stopped at the grace. One child in all.
TEST_F(ShutdownQueueE2e, AUnaryCallWaitingForAPermitEndsAtTheSignal) {
  start_with({"node-a"}, 1);
  auto call = [this](const std::string& request_id) {
    return std::async(std::launch::async, [this, request_id] {
      v1::InvokeRequest r = request("acme", "node-a", "slow");
      r.mutable_envelope()->set_request_id(request_id);
      v1::InvokeResponse reply;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      const grpc::Status status = invoke_->Invoke(&ctx, r, &reply);
      EXPECT_TRUE(status.ok()) << request_id << ": " << status.error_message();
      return std::make_pair(reply, Clock::now());
    });
  };
  auto running = call("req-running");
  ASSERT_TRUE(children_started(1));
  auto queued = call("req-queued");
  // Time for the second call to reach the permit's queue.
  std::this_thread::sleep_for(500ms);

  const auto signalled = Clock::now();
  ::kill(runtime_->pid(), SIGTERM);
  const auto [queued_reply, queued_at] = queued.get();
  EXPECT_LT(queued_at - signalled, 5s) << "the waiting call was held for the grace";
  expect_shutdown_cancel(queued_reply.state(), queued_reply.error(), "queued");
  const auto [running_reply, running_at] = running.get();
  expect_shutdown_cancel(running_reply.state(), running_reply.error(), "running");

  ASSERT_EQ(runtime_->wait_exit(30s), 0) << runtime_->stderr_text();
  EXPECT_EQ(children().size(), 1u) << "a child started after the signal";
  const auto ends = terminal_audit();
  for (const char* id : {"req-running", "req-queued"}) {
    const auto it = ends.find(id);
    ASSERT_NE(it, ends.end()) << id << " has no terminal audit line";
    EXPECT_EQ(it->second, std::vector<std::string>{"invoke.failed"}) << id;
  }
}

// A batch runs its items one after the other and a fan-out limited to one at a time: at the
// grace their running children are stopped, the items and targets still waiting never start,
// and both calls answer every item cancelled instead of being cut off by gRPC.
TEST_F(ShutdownQueueE2e, TheGraceStopsBatchAndFanOutChildren) {
  start_with({"node-a", "node-b"});
  auto batch = std::async(std::launch::async, [this] {
    v1::InvokeBatchRequest r;
    *r.mutable_envelope() = envelope("acme");
    for (const char* item : {"first", "second"}) {
      v1::BatchInvokeItem& added = *r.add_items();
      added.set_item_id(item);
      added.mutable_target()->set_node_id("node-a");
      added.mutable_target()->set_ability_name("slow");
      added.set_function_name("run");
      added.set_arguments("{}");
    }
    v1::InvokeBatchResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    const grpc::Status status = invoke_->InvokeBatch(&ctx, r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  });
  auto fan_out = std::async(std::launch::async, [this] {
    v1::InvokeFanOutRequest r;
    *r.mutable_envelope() = envelope("acme");
    r.set_ability_name("slow");
    r.set_function_name("run");
    r.set_max_parallel(1);
    r.add_targets()->set_node_id("node-a");
    r.add_targets()->set_node_id("node-b");
    v1::InvokeFanOutResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    const grpc::Status status = invoke_->InvokeFanOut(&ctx, r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  });
  ASSERT_TRUE(children_started(2)) << children().size() << " children";
  const std::vector<pid_t> started = children();

  const Exit exit = terminate(*runtime_, 60s);
  ASSERT_EQ(exit.status, 0) << runtime_->stderr_text();
  EXPECT_LT(exit.took, 16s);
  const v1::InvokeBatchResponse batch_reply = batch.get();
  ASSERT_EQ(batch_reply.results_size(), 2);
  for (const v1::BatchInvokeResult& result : batch_reply.results()) {
    expect_shutdown_cancel(result.state(), result.error(), "batch item " + result.item_id());
  }
  const v1::InvokeFanOutResponse fan_out_reply = fan_out.get();
  ASSERT_EQ(fan_out_reply.results_size(), 2);
  for (const v1::FanOutResult& result : fan_out_reply.results()) {
    expect_shutdown_cancel(result.state(), result.error(), "fan-out target " + result.node_id());
  }
  EXPECT_EQ(children(), started) << "a child started after the signal";
  for (pid_t child : started) EXPECT_TRUE(killed(child)) << child;
}

}  // namespace
}  // namespace quor::testing
