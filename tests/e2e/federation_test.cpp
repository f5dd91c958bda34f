// Federation between real quor_runtime processes: a hub started with a join token and members
// started with its address. Joins with the right and a wrong token, the members' nodes listed on
// the hub, an Invoke on one member for a node of another and a tool call on the hub naming a
// member's node, both run on the owning member and answered with its result; a killed member
// removed by the hub's sweeper with its audit entry; a member that joins again after the hub
// restarts; a capability change that reaches the hub at once, long before the next heartbeat is
// due.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/bound_abilities.h"
#include "e2e/federation_views.h"
#include "quor/v1/federation.grpc.pb.h"
#include "quor/v1/interop.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

constexpr const char* kFederationTenant = "acme";
constexpr const char* kFederationToken = "join-token-1";
// Answers every input line with {"got":<line>}.
constexpr const char* kFederationEchoLines =
    "/bin/sh -c 'while IFS= read -r line || [ -n \"$line\" ]; do printf \"{\\\"got\\\":%s}\\n\" "
    "\"$line\"; done'";

RuntimeOptions hub_options(const std::string& bind = "") {
  RuntimeOptions options;
  options.env = {{"QUOR_FEDERATION_JOIN_TOKEN", kFederationToken},
                 {"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "1000"},
                 {"QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS", "3000"}};
  if (!bind.empty()) options.env["QUOR_BIND"] = bind;
  return options;
}

class FederationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = RuntimeProcess::start(hub_options());
    ASSERT_TRUE(hub_->wait_serving()) << hub_->stderr_text();
  }

  std::unique_ptr<RuntimeProcess> member(const std::string& label,
                                         const std::string& token = kFederationToken) {
    auto runtime = RuntimeProcess::start(member_options(
        "http://127.0.0.1:" + std::to_string(hub_->port()), kFederationTenant, label, token));
    EXPECT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
    return runtime;
  }

  static std::string owner_label(const std::shared_ptr<grpc::Channel>& hub,
                                 const std::string& node_id) {
    return quor::testing::owner_label(hub, kFederationTenant, node_id);
  }

  std::unique_ptr<RuntimeProcess> hub_;
};

TEST_F(FederationE2e, OnlyAMemberWithTheRightTokenJoinsAndHasItsNodesListed) {
  auto good = member("edge-good");
  auto bad = member("edge-bad", "not-the-token");
  BoundAbilities(good->channel()).register_node(kFederationTenant, "good-node");
  BoundAbilities(bad->channel()).register_node(kFederationTenant, "bad-node");

  EXPECT_TRUE(eventually([&] { return owner_label(hub_->channel(), "good-node") == "edge-good"; }));
  EXPECT_TRUE(good->wait_for_stdout("federation: joined hub"));
  EXPECT_TRUE(bad->wait_for_stdout("hub returned empty federation_id"));
  EXPECT_EQ(owner_label(hub_->channel(), "bad-node"), "");
  // Neither side writes the token anywhere.
  for (const RuntimeProcess* p : {hub_.get(), good.get(), bad.get()}) {
    const std::string out = p->stdout_text() + p->stderr_text();
    EXPECT_EQ(out.find(kFederationToken), std::string::npos);
    EXPECT_EQ(out.find("not-the-token"), std::string::npos);
  }
}

TEST_F(FederationE2e, InvocationsForAMembersNodeRunOnThatMember) {
  auto owner = member("edge-owner");
  auto caller = member("edge-caller");
  BoundAbilities bound(owner->channel());
  bound.register_node(kFederationTenant, "owner-node");
  bound.bind(kFederationTenant, "echo", kFederationEchoLines, {"owner-node"},
             {{"mcp.tool_name", "echo_lines"}});
  ASSERT_TRUE(eventually([&] { return !owner_label(hub_->channel(), "owner-node").empty(); }));

  // An Invoke on the caller for the owner's node goes through the hub to the owner.
  v1::InvokeRequest invoke;
  *invoke.mutable_envelope() = envelope(kFederationTenant);
  invoke.mutable_target()->set_node_id("owner-node");
  invoke.mutable_target()->set_ability_name("echo");
  invoke.set_function_name("run");
  invoke.set_arguments("1");
  invoke.set_timeout_seconds(10);
  v1::InvokeResponse invoked;
  auto invocation = v1::Invocation::NewStub(caller->channel());
  // The caller learns the owner's node from the hub's node list at its next heartbeat.
  EXPECT_TRUE(eventually([&] {
    invoked.Clear();
    auto ctx = context();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return invocation->Invoke(ctx.get(), invoke, &invoked).ok() &&
           invoked.error().code() != "QUOR_NO_NODE_AVAILABLE";
  }));
  EXPECT_EQ(invoked.state(), 5) << invoked.error().code() << ": " << invoked.error().message();
  EXPECT_EQ(invoked.result(), "{\"got\":1}\n");
  EXPECT_EQ(invoked.selected_node_id(), "owner-node");

  // A tool call on the hub naming the owner's node runs on the owner too.
  v1::CallMcpToolRequest call;
  *call.mutable_envelope() = envelope(kFederationTenant);
  call.set_tool_name("echo_lines");
  call.mutable_target()->set_node_id("owner-node");
  call.set_arguments(R"({"n":2})");
  v1::CallMcpToolResponse called;
  auto tool_ctx = context();
  tool_ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(
      v1::Interop::NewStub(hub_->channel())->CallMCPTool(tool_ctx.get(), call, &called).ok());
  EXPECT_EQ(called.state(), 5) << called.error().code() << ": " << called.error().message();
  EXPECT_EQ(called.result(), "{\"got\":{\"n\":2}}\n");
  EXPECT_EQ(called.selected_node_id(), "owner-node");
}

TEST_F(FederationE2e, AKilledMemberIsRemovedByTheSweeper) {
  auto doomed = member("edge-doomed");
  BoundAbilities(doomed->channel()).register_node(kFederationTenant, "doomed-node");
  ASSERT_TRUE(eventually([&] { return !owner_label(hub_->channel(), "doomed-node").empty(); }));

  ASSERT_EQ(::kill(doomed->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return owner_label(hub_->channel(), "doomed-node").empty(); }));
  v1::QueryAuditLogRequest query;
  *query.mutable_envelope() = envelope(kFederationTenant);
  query.set_action("federation.member_removed");
  v1::QueryAuditLogResponse audit;
  ASSERT_TRUE(
      v1::Observe::NewStub(hub_->channel())->QueryAuditLog(context().get(), query, &audit).ok());
  EXPECT_EQ(audit.entries_size(), 1) << audit.error().message();
}

TEST_F(FederationE2e, AMemberJoinsAgainAfterTheHubRestarts) {
  auto edge = member("edge-1");
  BoundAbilities(edge->channel()).register_node(kFederationTenant, "edge-node");
  ASSERT_TRUE(eventually([&] { return !owner_label(hub_->channel(), "edge-node").empty(); }));

  const std::string address = "127.0.0.1:" + std::to_string(hub_->port());
  ASSERT_EQ(hub_->stop(), 0);
  // The new hub knows nothing of the member until it joins again.
  hub_ = RuntimeProcess::start(hub_options(address));
  ASSERT_TRUE(hub_->wait_serving()) << hub_->stderr_text();
  ASSERT_EQ(hub_->address(), address);
  EXPECT_TRUE(eventually([&] { return owner_label(hub_->channel(), "edge-node") == "edge-1"; }));
}

TEST(FederationSlowHeartbeatE2e, ACapabilityChangeReachesTheHubLongBeforeTheNextHeartbeat) {
  RuntimeOptions slow = hub_options();
  slow.env["QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS"] = "120000";
  slow.env["QUOR_FEDERATION_MEMBER_REMOVE_AFTER_MS"] = "300000";
  auto hub = RuntimeProcess::start(slow);
  ASSERT_TRUE(hub->wait_serving()) << hub->stderr_text();
  auto edge =
      RuntimeProcess::start(member_options("http://127.0.0.1:" + std::to_string(hub->port()),
                                           kFederationTenant, "edge-slow", kFederationToken));
  ASSERT_TRUE(edge->wait_serving()) << edge->stderr_text();
  // After the join and the heartbeat that follows it at once, the next timed one is two minutes
  // away: only the heartbeats that the install and the activation send can carry the ability.
  ASSERT_TRUE(edge->wait_for_stdout("heartbeat_interval_ms=120000")) << edge->stdout_text();

  BoundAbilities bound(edge->channel());
  bound.register_node(kFederationTenant, "slow-node");
  bound.bind(kFederationTenant, "ticker", "/bin/true", {"slow-node"});
  EXPECT_TRUE(eventually(
      [&] {
        const auto listed = federated_nodes(hub->channel(), kFederationTenant, "ticker");
        return listed.nodes_size() == 1 && listed.nodes(0).node().node_id() == "slow-node" &&
               listed.nodes(0).abilities_size() == 1 &&
               listed.nodes(0).abilities(0).state() == 6;  // activated
      },
      std::chrono::seconds(10)))
      << edge->stdout_text();
}

}  // namespace
}  // namespace quor::testing
