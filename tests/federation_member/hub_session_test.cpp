// The hub client against a stand-in hub over real gRPC: join, heartbeats, the invocation watch
// with its reports, leave and rejoin, and an Invoke handed to the hub through the published
// connection.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>

#include "services/federation/federation_state.h"
#include "services/federation/hub_client.h"
#include "services/hub_link/hub_connection_slot.h"
#include "services/invocation/invoke_handler.h"
#include "support/fake_hub.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::federation {
namespace {

using quor::testing::FakeHub;

// A 1000 ms initial reconnect backoff lets the rejoins these tests wait for happen within their
// waits.
RuntimeConfig quick_reconnects() {
  RuntimeConfig config;
  config.federation_reconnect_initial_backoff_ms = 1000;
  return config;
}

// Builds a hub row for a default-tenant node offering echo with function run, the target the
// Invoke test calls.
v1::FederatedNodeEntry peer_entry(const std::string& node_id, const std::string& owner) {
  v1::FederatedNodeEntry e;
  e.set_owner_runtime_id(owner);
  v1::NodeDescriptor& node = *e.mutable_node();
  node.set_node_id(node_id);
  node.set_tenant_id("default");
  node.set_state(3);
  node.set_trust_level(3);
  node.add_abilities("echo");
  node.add_functions("run");
  return e;
}

class HubSessionTest : public ::testing::Test {
 protected:
  // The fixture holds one local node, node-a. The hub answers a join with two rows, peer-1 owned
  // by runtime-other and node-a owned by runtime-self, the id this client joins with, and answers
  // heartbeats with the same rows; the answers are edited while holding the hub's lock.
  HubSessionTest() : f_(quick_reconnects()) {
    quor::testing::put_node(f_.state(), {.id = "node-a", .tenant = "default", .state = 3});
    auto held = hub_.lock();
    hub_.join_answer.set_federation_id("fed-1");
    *hub_.join_answer.add_peer_nodes() = peer_entry("peer-1", "runtime-other");
    *hub_.join_answer.add_peer_nodes() = peer_entry("node-a", "runtime-self");
    *hub_.heartbeat_answer.mutable_all_nodes() = hub_.join_answer.peer_nodes();
  }

  // Teardown runs once start was called: cancelling process_end_ lets hub_client_task finish and
  // its completion handler fulfil done_; after that the io_context is stopped, since work_ would
  // otherwise keep both run threads alive, and the threads are joined.
  ~HubSessionTest() override {
    if (!started_) return;
    process_end_.cancel();
    EXPECT_EQ(ended_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void start() {
    started_ = true;
    // Field order matches the join assertions below: endpoint, tenant, runtime id, label, join
    // token.
    hub_link::HubClientSettings settings{hub_.endpoint(), "default", "runtime-self", "member-a",
                                         "s3cret"};
    // The client runs on a strand of io_ served by two threads; its completion, with or without an
    // exception, fulfils done_.
    asio::co_spawn(asio::make_strand(io_), hub_client_task(f_.ctx, settings, process_end_),
                   [this](std::exception_ptr) { done_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  std::optional<std::string> published_federation_id() {
    auto guard = f_.state().federation->hub_connection->connection.try_lock_shared();
    // Gives nothing both while the shared lock cannot be taken and while no connection is
    // published, so callers poll through eventually.
    if (!guard || !(**guard)) return std::nullopt;
    return (**guard)->federation_id;
  }

  bool eventually(const std::function<bool()>& done) {
    // Polls every 20 ms for about ten seconds, then checks a final time.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  FakeHub hub_;
  quor::testing::StateFixture f_;
  asio::io_context io_;
  // Keeps io_.run from returning while the client has no pending work.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  sync::ShutdownToken process_end_;
  std::promise<void> done_;
  // Declared after done_, so the promise exists before get_future is called on it.
  std::future<void> ended_ = done_.get_future();
  bool started_ = false;
};

TEST_F(HubSessionTest, JoinsRunsInvocationsReportsThemAndLeavesWhenTheHubEndsTheStream) {
  start();
  // A watch and a heartbeat both arriving mean the join succeeded and the session is running.
  ASSERT_TRUE(hub_.wait_for([&] { return !hub_.watches.empty() && !hub_.heartbeats.empty(); }));
  {
    auto held = hub_.lock();
    const v1::JoinFederationRequest& join = hub_.joins.at(0);
    EXPECT_EQ(join.runtime_id(), "runtime-self");
    EXPECT_EQ(join.runtime_label(), "member-a");
    EXPECT_EQ(join.join_token(), "s3cret");
    ASSERT_EQ(join.local_nodes_size(), 1);
    EXPECT_EQ(join.local_nodes(0).node_id(), "node-a");
    EXPECT_TRUE(join.envelope().request_id().starts_with("join-req-"));
    EXPECT_EQ(join.envelope().principal_id(), "federation-client:runtime-self");
    EXPECT_EQ(hub_.watches.at(0).federation_id(), "fed-1");
    EXPECT_EQ(hub_.heartbeats.at(0).federation_id(), "fed-1");
    EXPECT_EQ(hub_.heartbeats.at(0).local_nodes_size(), 1);
  }
  EXPECT_TRUE(eventually([&] { return published_federation_id() == "fed-1"; }));
  // The hub's own view of this runtime's nodes is not taken in.
  auto& view = f_.state().federation->federated_nodes;
  // node-a, although listed by the hub, is owned by runtime-self, so peer-1 is the one row taken
  // into the view.
  EXPECT_EQ(view.size(), 1u);
  EXPECT_TRUE(view.contains("peer-1"));

  v1::FederatedInvocation unbound;
  unbound.set_federated_invocation_id("fedinv-1");
  unbound.set_target_node_id("node-a");
  unbound.set_tenant_id("default");
  unbound.set_ability_name("echo");
  unbound.set_function_name("run");
  v1::FederatedInvocation foreign = unbound;
  foreign.set_federated_invocation_id("fedinv-2");
  foreign.set_target_node_id("peer-1");
  // fedinv-1 targets the local node-a, which has no activated binding for echo/run; fedinv-2
  // targets peer-1, which is not a node of this runtime.
  hub_.push(unbound);
  hub_.push(foreign);
  ASSERT_TRUE(hub_.wait_for([&] { return hub_.reports.size() == 2; }));
  {
    auto held = hub_.lock();
    const auto& first = hub_.reports[0];
    EXPECT_EQ(first.federated_invocation_id(), "fedinv-1");
    EXPECT_EQ(first.runtime_id(), "runtime-self");
    EXPECT_EQ(first.state(), 6);
    EXPECT_EQ(first.executed_on_node_id(), "node-a");
    // The first report names this runtime, the node it ran on and why it failed, under an envelope
    // of its own.
    EXPECT_EQ(first.execution_error().message(),
              "no activated binding found for target: ability:echo/run");
    EXPECT_TRUE(first.envelope().request_id().starts_with("report-req-"));
    EXPECT_EQ(hub_.reports[1].federated_invocation_id(), "fedinv-2");
    EXPECT_EQ(hub_.reports[1].execution_error().code(), "QUOR_FEDERATION_TARGET_NOT_FOUND");
  }

  // Ending the watch stream closes the session: the client sends a leave with reason
  // client_disconnect and the old federation id, then joins again.
  hub_.end_watches();
  ASSERT_TRUE(hub_.wait_for([&] { return !hub_.leaves.empty(); }));
  {
    auto held = hub_.lock();
    EXPECT_EQ(hub_.leaves[0].reason(), "client_disconnect");
    EXPECT_EQ(hub_.leaves[0].federation_id(), "fed-1");
  }
  // After a session that ended well the next join follows the initial backoff.
  EXPECT_TRUE(hub_.wait_for([&] { return hub_.joins.size() == 2; }, std::chrono::seconds(5)));
}

TEST_F(HubSessionTest, ARefusedHeartbeatKeepsTheViewAndOnlyALostMembershipRejoins) {
  {
    auto held = hub_.lock();
    hub_.heartbeat_answer.clear_all_nodes();
    // The heartbeat answer now carries an error and no rows.
    hub_.heartbeat_answer.mutable_error()->set_code("QUOR_RATE_LIMITED");
  }
  start();
  // The interval of a join answer without one is 1000 ms: a second heartbeat, no rejoin.
  ASSERT_TRUE(hub_.wait_for([&] { return hub_.heartbeats.size() >= 2; }));
  {
    auto held = hub_.lock();
    // RATE_LIMITED leaves the membership alone: still one join and no leave. Switching the answer
    // to NOT_FOUND tells the client its membership is lost.
    EXPECT_EQ(hub_.joins.size(), 1u);
    EXPECT_TRUE(hub_.leaves.empty());
    hub_.heartbeat_answer.mutable_error()->set_code("QUOR_NOT_FOUND");
  }
  // The refused heartbeats left the rows taken from the join in place.
  EXPECT_TRUE(f_.state().federation->federated_nodes.contains("peer-1"));
  ASSERT_TRUE(hub_.wait_for([&] { return hub_.joins.size() >= 2; }));
  auto held = hub_.lock();
  // The lost membership was left once before the rejoin.
  EXPECT_EQ(hub_.leaves.size(), 1u);
}

TEST_F(HubSessionTest, ARefusedJoinIsRetriedWithoutALeave) {
  {
    auto held = hub_.lock();
    // The join answer now carries an error and no federation id.
    hub_.join_answer.clear_federation_id();
    hub_.join_answer.mutable_error()->set_code("QUOR_FEDERATION_JOIN_TOKEN_INVALID");
  }
  start();
  // The client retries the join without sending a leave, opening a watch or publishing a
  // connection.
  ASSERT_TRUE(hub_.wait_for([&] { return hub_.joins.size() >= 2; }));
  auto held = hub_.lock();
  EXPECT_TRUE(hub_.leaves.empty());
  EXPECT_TRUE(hub_.watches.empty());
  EXPECT_FALSE(published_federation_id());
}

TEST_F(HubSessionTest, AnInvokeForAnotherRuntimesNodeIsAnsweredThroughTheHub) {
  {
    auto held = hub_.lock();
    hub_.dispatch_answer.set_state(5);
    hub_.dispatch_answer.set_result("pong");
    hub_.dispatch_answer.set_target_runtime_id("runtime-other");
  }
  start();
  // Invoke goes through the hub once the connection is published and peer-1 is in the view, so
  // both are awaited first.
  ASSERT_TRUE(eventually([&] {
    return published_federation_id() == "fed-1" &&
           f_.state().federation->federated_nodes.contains("peer-1");
  }));

  v1::InvokeRequest request;
  request.mutable_envelope()->set_tenant_id("default");
  request.mutable_target()->set_node_id("peer-1");
  request.mutable_target()->set_ability_name("echo");
  request.set_function_name("run");
  request.set_arguments("ping");
  const v1::InvokeResponse reply =
      quor::testing::call_unary(f_.ctx, invocation::handle_invoke, request);
  // The reply carries the hub's state and result, and the audit records the federated mode and the
  // runtime the hub named.
  EXPECT_EQ(reply.state(), 5);
  EXPECT_EQ(reply.result(), "pong");
  EXPECT_EQ(reply.result_content_type(), "application/json");
  EXPECT_EQ(f_.state().audit_ring.snapshot().back().detail_json,
            R"({"mode":"federated","target_runtime_id":"runtime-other"})");

  auto held = hub_.lock();
  ASSERT_EQ(hub_.dispatches.size(), 1u);
  const auto& sent = hub_.dispatches[0];
  // The dispatch carries this runtime and the published federation id, copies the target, names
  // and arguments from the Invoke, and starts with hop count 0.
  EXPECT_EQ(sent.source_runtime_id(), "runtime-self");
  EXPECT_EQ(sent.federation_id(), "fed-1");
  EXPECT_EQ(sent.target_node_id(), "peer-1");
  EXPECT_EQ(sent.ability_name(), "echo");
  EXPECT_EQ(sent.function_name(), "run");
  EXPECT_EQ(sent.arguments(), "ping");
  EXPECT_EQ(sent.target_kind(), 1);
  EXPECT_EQ(sent.timeout_ms(), 1000);
  EXPECT_EQ(sent.priority(), 3);
  EXPECT_EQ(sent.metadata().at("quor.federation.hop_count"), "0");
}

}  // namespace
}  // namespace quor::runtime::federation
