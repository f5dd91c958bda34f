// The asynchronous Invocation methods on the real quor_runtime binary with real children:
// InvokeAsync followed to its end through GetInvocation and WatchInvocation, cancellation of a
// running child, queries, replay by idempotency key, and InvokeBatchAsync.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bound_abilities.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tenant under which the node is registered and every invocation is made, unless a case checks
// another tenant.
constexpr const char* kAsyncTenant = "acme";
constexpr const char* kAsyncNode = "node-a";

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  // After the deadline `done` is checked once more, so a condition that turns true during the last
  // sleep still counts. The 15 s default allows at most about 750 polls.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Reads /proc/<pid>/stat, where the state letter follows the ")" that closes the command name.
// rfind is used because the name may itself hold parentheses. For "1234 (sleep) S ...", ")" is at
// 11 and text[13] is 'S', so the process counts as alive. A zombie ('Z') or a missing file counts
// as dead, and a line that cannot be parsed counts as alive.
bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// Each test gets a fresh temp dir, a fresh runtime process and node kAsyncNode registered with
// function "run", so no invocation carries over between tests.
class InvocationAsyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("quor-invasync");
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    invoke_ = v1::Invocation::NewStub(runtime_->channel());
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(kAsyncTenant);
    r.set_node_id(kAsyncNode);
    // "run" is the function name that invoke_async and the batch items ask for.
    r.add_functions("run");
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Publishes, installs and activates capability `ability` on the node, run by `command`.
  void bind_command(const std::string& ability, const std::string& command) {
    BoundAbilities(runtime_->channel()).bind(kAsyncTenant, ability, command, {kAsyncNode});
  }

  // An empty request id or idempotency key is set explicitly. Only the transport status is checked
  // here; reply errors are left to the caller.
  v1::InvokeAsyncResponse invoke_async(const std::string& ability, const std::string& arguments,
                                       const std::string& request_id = "",
                                       const std::string& idempotency_key = "") {
    v1::InvokeAsyncRequest r;
    *r.mutable_envelope() = envelope(kAsyncTenant);
    r.mutable_envelope()->set_request_id(request_id);
    r.mutable_envelope()->set_idempotency_key(idempotency_key);
    r.mutable_target()->set_ability_name(ability);
    r.set_function_name("run");
    r.set_arguments(arguments);
    v1::InvokeAsyncResponse reply;
    const grpc::Status status = invoke_->InvokeAsync(context().get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  v1::GetInvocationResponse get(const std::string& ref) {
    v1::GetInvocationRequest r;
    *r.mutable_envelope() = envelope(kAsyncTenant);
    // The request_id field takes either an invocation id or the caller's request id; the first
    // test looks up one invocation both ways.
    r.set_request_id(ref);
    v1::GetInvocationResponse reply;
    EXPECT_TRUE(invoke_->GetInvocation(context().get(), r, &reply).ok());
    return reply;
  }

  // Waits until the invocation is terminal; its last reply.
  v1::GetInvocationResponse await_terminal(const std::string& ref) {
    // The wait ends at any state of 5 or above; the tests reach 5, 6 and 8. On timeout a failed
    // EXPECT prints the last state, and that reply is still returned.
    v1::GetInvocationResponse reply;
    EXPECT_TRUE(eventually([&] {
      reply = get(ref);
      return reply.state() >= 5;
    })) << "state "
        << reply.state();
    return reply;
  }

  // The lambda holds its own copy of the request, so the stream can be reopened after this helper
  // returns. `current` asks for a snapshot item first.
  std::unique_ptr<StreamReader<v1::WatchInvocationResponse>> watch(const std::string& id,
                                                                   bool current) {
    v1::WatchInvocationRequest r;
    *r.mutable_envelope() = envelope(kAsyncTenant);
    r.set_invocation_id(id);
    r.set_include_current_state(current);
    return std::make_unique<StreamReader<v1::WatchInvocationResponse>>(
        [this, r](grpc::ClientContext* c) { return invoke_->WatchInvocation(c, r); });
  }

  fs::path dir_;
  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Invocation::Stub> invoke_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
};

std::vector<std::string> event_types(const std::vector<v1::WatchInvocationResponse>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.event_type());
  return out;
}

TEST_F(InvocationAsyncE2e, AcceptedInvocationRunsToItsEndAndIsSeenByLookupsAndWatchers) {
  // The child waits for a go file, so the watch is in place before it runs.
  const std::string go = (dir_ / "go").string();
  // After the go file appears, cat copies the input and printf appends "!" with no newline, so the
  // result for input "hello" is exactly "hello!".
  bind_command("echo", "sh -c 'while [ ! -e " + go + " ]; do sleep 0.02; done; cat; printf !'");

  const v1::InvokeAsyncResponse accepted = invoke_async("echo", "hello", "req-echo-1");
  ASSERT_FALSE(accepted.has_error()) << accepted.error().message();
  EXPECT_EQ(accepted.header().status(), "accepted");
  EXPECT_EQ(accepted.state(), 1);
  EXPECT_EQ(accepted.selected_node_id(), kAsyncNode);
  EXPECT_FALSE(accepted.policy_decision_id().empty());
  EXPECT_TRUE(accepted.has_rate_limit());
  EXPECT_TRUE(accepted.has_scheduling_score());
  const std::string id = accepted.invocation_id();
  // rfind with position 0 tests only for the "inv-" prefix.
  ASSERT_EQ(id.rfind("inv-", 0), 0u) << id;

  auto snapshot_watch = watch(id, true);
  auto plain_watch = watch(id, false);
  ASSERT_TRUE(snapshot_watch->wait_open());
  ASSERT_TRUE(plain_watch->wait_open());
  ASSERT_TRUE(snapshot_watch->wait_for([](const auto& items) { return !items.empty(); }));
  const auto first = snapshot_watch->items().front();
  EXPECT_EQ(first.event_type(), "snapshot");
  // The snapshot may show state 1 or 4, because the child can already be running while it waits
  // for the go file.
  EXPECT_TRUE(first.state() == 1 || first.state() == 4) << first.state();
  // Creating the go file releases the child, once both watches are open.
  std::ofstream(go).put('x');

  const v1::GetInvocationResponse done = await_terminal(id);
  EXPECT_EQ(done.state(), 5) << done.error().message();
  EXPECT_EQ(done.result(), "hello!");
  EXPECT_EQ(done.selected_node_id(), kAsyncNode);
  EXPECT_GT(done.completed_at_unix_ms(), 0);
  // The request id names the same invocation (each reply has its own header).
  auto by_request = get("req-echo-1");
  auto by_id = get(id);
  // The headers differ between the two replies, so they are cleared before the serialized bytes
  // are compared.
  by_request.clear_header();
  by_id.clear_header();
  EXPECT_EQ(by_request.SerializeAsString(), by_id.SerializeAsString());

  ASSERT_TRUE(plain_watch->wait_for([](const auto& items) {
    return !items.empty() && items.back().event_type() == "completed";
  })) << ::testing::PrintToString(event_types(plain_watch->items()));
  // "running" may have been published before this watch subscribed.
  for (const auto& type : event_types(plain_watch->items())) {
    EXPECT_TRUE(type == "running" || type == "completed") << type;
  }
  const auto completed = plain_watch->items().back();
  EXPECT_EQ(completed.invocation_id(), id);
  EXPECT_EQ(completed.state(), 5);
  EXPECT_EQ(completed.result(), "hello!");
  // A terminal event leaves the stream open.
  EXPECT_FALSE(plain_watch->wait_status(200ms).has_value());

  // Another invocation's events never reach this watch.
  invoke_async("echo", "other");
  auto late_watch = watch(id, true);
  ASSERT_TRUE(late_watch->wait_for([](const auto& items) { return !items.empty(); }));
  // The wait gives the second invocation time to publish. A single item means only this watch's
  // snapshot arrived, and it already holds the finished result.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(late_watch->items().size(), 1u);
  EXPECT_EQ(late_watch->items()[0].event_type(), "snapshot");
  EXPECT_EQ(late_watch->items()[0].result(), "hello!");
}

TEST_F(InvocationAsyncE2e, WatchRefusesUnknownIdsRequestIdsAndOtherTenants) {
  bind_command("echo", "cat");
  const v1::InvokeAsyncResponse accepted = invoke_async("echo", "x", "req-w");
  ASSERT_FALSE(accepted.has_error());
  struct Case {
    std::string name, tenant, id;
    grpc::StatusCode code;
    std::string message;
  };
  // Unlike GetInvocation, WatchInvocation does not resolve request ids. A missing envelope is
  // refused for scope, not authentication. Every refusal is a gRPC status with no items sent.
  const std::vector<Case> cases = {
      {"unknown id", kAsyncTenant, "inv-unknown", grpc::NOT_FOUND, "invocation not found"},
      {"request id is not resolved", kAsyncTenant, "req-w", grpc::NOT_FOUND,
       "invocation not found"},
      {"another tenant", "globex", accepted.invocation_id(), grpc::PERMISSION_DENIED,
       "resource tenant scope mismatch"},
      {"no envelope", "", accepted.invocation_id(), grpc::PERMISSION_DENIED,
       "resource tenant scope mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::WatchInvocationRequest r;
    if (!c.tenant.empty()) *r.mutable_envelope() = envelope(c.tenant);
    r.set_invocation_id(c.id);
    StreamReader<v1::WatchInvocationResponse> reader(
        [&](grpc::ClientContext* ctx) { return invoke_->WatchInvocation(ctx, r); });
    const auto status = reader.wait_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), c.code);
    EXPECT_EQ(status->error_message(), c.message);
    EXPECT_TRUE(reader.items().empty());
  }
}

TEST_F(InvocationAsyncE2e, CancellingARunningChildKillsItAndTheInvocationStaysCancelled) {
  const std::string pid_file = (dir_ / "pid").string();
  // The shell writes its own pid, then exec replaces it with sleep, so the pid file names the
  // sleeping process itself.
  bind_command("sleeper", "sh -c 'echo $$ > " + pid_file + "; exec sleep 30'");
  const v1::InvokeAsyncResponse accepted = invoke_async("sleeper", "", "req-sleep");
  ASSERT_FALSE(accepted.has_error()) << accepted.error().message();
  long pid = 0;
  // The file may not exist or be empty when first read, leaving pid at 0; the loop retries until a
  // positive pid is read.
  ASSERT_TRUE(eventually([&] {
    std::ifstream(pid_file) >> pid;
    return pid > 0;
  }));
  ASSERT_TRUE(process_alive(pid));

  v1::CancelInvocationRequest cancel;
  *cancel.mutable_envelope() = envelope(kAsyncTenant);
  // Cancellation is addressed by request id, not invocation id.
  cancel.set_request_id("req-sleep");
  v1::CancelInvocationResponse cancelled;
  ASSERT_TRUE(invoke_->CancelInvocation(context().get(), cancel, &cancelled).ok());
  EXPECT_FALSE(cancelled.has_error()) << cancelled.error().message();
  EXPECT_EQ(cancelled.state(), 8);

  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s));
  // The execution's end is recorded without overwriting the cancellation.
  std::this_thread::sleep_for(500ms);
  const v1::GetInvocationResponse after = get(accepted.invocation_id());
  EXPECT_EQ(after.state(), 8);
  EXPECT_EQ(after.error().code(), "QUOR_CANCELLED");
  EXPECT_EQ(after.error().message(), "cancelled by caller");

  // Cancelling again answers the same; a finished invocation is left as it is.
  ASSERT_TRUE(invoke_->CancelInvocation(context().get(), cancel, &cancelled).ok());
  EXPECT_EQ(cancelled.state(), 8);
}

TEST_F(InvocationAsyncE2e, QueryFiltersAndLimitsTheTenantsInvocations) {
  bind_command("echo", "cat");
  // The "fail" child exits with 3, and its invocations end in state 6 while echo's end in 5.
  bind_command("fail", "sh -c 'exit 3'");
  std::vector<std::string> echo_ids, fail_ids;
  for (int i = 0; i < 3; ++i) echo_ids.push_back(invoke_async("echo", "x").invocation_id());
  for (int i = 0; i < 2; ++i) fail_ids.push_back(invoke_async("fail", "x").invocation_id());
  for (const auto& id : echo_ids) EXPECT_EQ(await_terminal(id).state(), 5);
  for (const auto& id : fail_ids) EXPECT_EQ(await_terminal(id).state(), 6);

  // An empty tenant leaves the envelope unset, which the last query relies on.
  auto query = [&](const std::function<void(v1::QueryInvocationsRequest&)>& set,
                   const std::string& tenant = kAsyncTenant) {
    v1::QueryInvocationsRequest r;
    if (!tenant.empty()) *r.mutable_envelope() = envelope(tenant);
    set(r);
    v1::QueryInvocationsResponse reply;
    EXPECT_TRUE(invoke_->QueryInvocations(context().get(), r, &reply).ok());
    return reply;
  };
  EXPECT_EQ(query([](auto&) {}).invocations_size(), 5);
  EXPECT_EQ(query([](auto& r) { r.add_filter_states(6); }).invocations_size(), 2);
  // The limit caps the five matching invocations at 2.
  EXPECT_EQ(query([](auto& r) {
              r.set_node_id(kAsyncNode);
              r.set_limit(2);
            }).invocations_size(),
            2);
  EXPECT_EQ(query([](auto& r) { r.set_node_id("node-b"); }).invocations_size(), 0);
  EXPECT_EQ(query([](auto&) {}, "globex").invocations_size(), 0);
  // With no envelope the query is refused as unauthenticated, but its header still reads
  // "completed".
  const auto refused = query([](auto&) {}, "");
  EXPECT_EQ(refused.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(refused.header().status(), "completed");
}

TEST_F(InvocationAsyncE2e, IdempotencyKeyReplaysTheFirstInvocationWithoutARerun) {
  // Every run prints a fresh random value.
  bind_command("rand", "sh -c 'od -An -N8 -tx8 /dev/urandom'");
  const v1::InvokeAsyncResponse first = invoke_async("rand", "", "req-r1", "key-1");
  ASSERT_FALSE(first.has_error()) << first.error().message();
  const v1::GetInvocationResponse done = await_terminal(first.invocation_id());
  ASSERT_EQ(done.state(), 5);
  ASSERT_FALSE(done.result().empty());

  // The same key under a new request id returns the first invocation id already in state 5, with a
  // reason starting "idempotent_replay:". The new request id also resolves to the stored result.
  const v1::InvokeAsyncResponse again = invoke_async("rand", "", "req-r2", "key-1");
  EXPECT_FALSE(again.has_error()) << again.error().message();
  EXPECT_EQ(again.invocation_id(), first.invocation_id());
  EXPECT_EQ(again.state(), 5);
  EXPECT_EQ(again.scheduling_reason().rfind("idempotent_replay:", 0), 0u);
  EXPECT_EQ(get("req-r2").result(), done.result());

  v1::ReplayResultRequest replay;
  *replay.mutable_envelope() = envelope(kAsyncTenant);
  replay.set_idempotency_key("key-1");
  v1::ReplayResultResponse replayed;
  ASSERT_TRUE(invoke_->ReplayResult(context().get(), replay, &replayed).ok());
  EXPECT_TRUE(replayed.replayed());
  EXPECT_EQ(replayed.state(), 5);
  EXPECT_EQ(replayed.result(), done.result());
  EXPECT_FALSE(replayed.has_error());

  // An unknown key gives replayed false and no error.
  replay.set_idempotency_key("key-unknown");
  ASSERT_TRUE(invoke_->ReplayResult(context().get(), replay, &replayed).ok());
  EXPECT_FALSE(replayed.replayed());
  EXPECT_FALSE(replayed.has_error());

  // Only one run happened: a query sees one invocation.
  v1::QueryInvocationsRequest q;
  *q.mutable_envelope() = envelope(kAsyncTenant);
  v1::QueryInvocationsResponse listed;
  ASSERT_TRUE(invoke_->QueryInvocations(context().get(), q, &listed).ok());
  EXPECT_EQ(listed.invocations_size(), 1);
}

TEST_F(InvocationAsyncE2e, BatchAsyncAdmitsEachItemAndRunsTheAdmittedOnes) {
  bind_command("echo", "cat");
  v1::InvokeBatchAsyncRequest r;
  *r.mutable_envelope() = envelope(kAsyncTenant);
  // A max_parallel of 0 is answered as 128 in the reply.
  r.set_max_parallel(0);
  for (const auto& [item, node] :
       std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", "node-gone"}, {"c", ""}}) {
    v1::BatchInvokeItem* i = r.add_items();
    i->set_item_id(item);
    i->mutable_target()->set_ability_name("echo");
    // Item "b" is pinned to an unregistered node and is refused at admission: state 6 and no
    // invocation id. Items "a" and "c" are left unpinned.
    i->mutable_target()->set_node_id(node);
    i->set_function_name("run");
    i->set_arguments("item " + item);
  }
  v1::InvokeBatchAsyncResponse reply;
  ASSERT_TRUE(invoke_->InvokeBatchAsync(context().get(), r, &reply).ok());
  EXPECT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().status(), "accepted");
  EXPECT_EQ(reply.max_parallel(), 128);
  EXPECT_TRUE(reply.has_rate_limit());
  ASSERT_EQ(reply.items_size(), 3);
  EXPECT_EQ(reply.items(0).state(), 1);
  EXPECT_EQ(reply.items(1).state(), 6);
  EXPECT_EQ(reply.items(1).invocation_id(), "");
  EXPECT_EQ(reply.items(2).state(), 1);
  for (int i : {0, 2}) {
    // Each admitted item runs with its own arguments, so cat returns "item a" and "item c", with
    // scheduling reason "batch_async".
    const auto done = await_terminal(reply.items(i).invocation_id());
    EXPECT_EQ(done.state(), 5) << done.error().message();
    EXPECT_EQ(done.result(), "item " + reply.items(i).item_id());
    EXPECT_EQ(done.scheduling_reason(), "batch_async");
  }
  // The batch's request id names none of its invocations.
  EXPECT_EQ(get(reply.header().request_id()).error().code(), "QUOR_INVOCATION_NOT_FOUND");
}

}  // namespace
}  // namespace quor::testing
