// A real quor_runtime acting as a federation hub, driven by this test playing its members over
// gRPC: joins with the right and a wrong token, heartbeats, the node listing, and invocations -
// a member's dispatch and an MCP tool call on a member's node - delivered on the owner's watch
// and answered by its report.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "quor/v1/federation.grpc.pb.h"
#include "quor/v1/interop.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

// The tenant every join, heartbeat, watch and report is made under.
constexpr const char* kHubTenant = "acme";
// Given to the hub through the environment in SetUp and used by join unless a test passes another
// token.
constexpr const char* kHubToken = "e2e-join-token";

// A descriptor for a member's own node, always in the hub's tenant and with a fixed state.
v1::NodeDescriptor member_node(const std::string& id) {
  v1::NodeDescriptor node;
  node.set_node_id(id);
  node.set_tenant_id(kHubTenant);
  node.set_state(3);
  return node;
}

// Fixture running one runtime as the hub. The test itself plays every member through the
// Federation stub, and uses the Interop stub for MCP calls the hub must forward to a member.
class FederationHubE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions options;
    options.env["QUOR_FEDERATION_JOIN_TOKEN"] = kHubToken;
    hub_ = RuntimeProcess::start(options);
    ASSERT_TRUE(hub_->wait_serving()) << hub_->stderr_text();
    federation_ = v1::Federation::NewStub(hub_->channel());
    interop_ = v1::Interop::NewStub(hub_->channel());
  }

  // Each member joins with one node and one "echo" ability on it, exposing the MCP tool
  // "remote_echo". These are the node, ability and tool the invocation test targets.
  v1::JoinFederationResponse join(const std::string& runtime_id, const std::string& node_id,
                                  const std::string& token = kHubToken) {
    v1::JoinFederationRequest r;
    *r.mutable_envelope() = envelope(kHubTenant);
    r.set_runtime_id(runtime_id);
    r.set_runtime_label(runtime_id + "-label");
    r.set_join_token(token);
    *r.add_local_nodes() = member_node(node_id);
    auto* ability = r.add_local_abilities();
    ability->set_ability_name("echo");
    ability->set_node_id(node_id);
    ability->add_mcp_tools()->set_tool_name("remote_echo");
    v1::JoinFederationResponse reply;
    EXPECT_TRUE(federation_->JoinFederation(context().get(), r, &reply).ok());
    return reply;
  }

  // Opens the member's invocation watch; its first read also waits for the hub to subscribe it.
  std::unique_ptr<grpc::ClientReader<v1::FederatedInvocation>> watch(
      grpc::ClientContext& ctx, const std::string& runtime_id, const std::string& federation_id) {
    v1::WatchFederatedInvocationsRequest r;
    *r.mutable_envelope() = envelope(kHubTenant);
    r.set_runtime_id(runtime_id);
    r.set_federation_id(federation_id);
    // The reader reads through `ctx`, so the caller's context has to outlive the reader.
    auto reader = federation_->WatchFederatedInvocations(&ctx, r);
    // The stream sends nothing until an invocation comes; give the hub a moment to subscribe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return reader;
  }

  // Reports a finished invocation as the given member. It always sends state 5 with fixed start
  // and end times, and names the invocation's own target node as the one that ran it.
  v1::FederatedInvocationResultResponse report(const v1::FederatedInvocation& inv,
                                               const std::string& runtime_id,
                                               const std::string& result) {
    v1::FederatedInvocationResultRequest r;
    *r.mutable_envelope() = envelope(kHubTenant);
    r.set_federated_invocation_id(inv.federated_invocation_id());
    r.set_runtime_id(runtime_id);
    r.set_state(5);
    r.set_started_at_unix_ms(1);
    r.set_completed_at_unix_ms(2);
    r.set_executed_on_node_id(inv.target_node_id());
    r.set_result_bytes(result);
    r.set_result_content_type("application/json");
    v1::FederatedInvocationResultResponse reply;
    EXPECT_TRUE(federation_->ReportInvocationResult(context().get(), r, &reply).ok());
    return reply;
  }

  std::unique_ptr<RuntimeProcess> hub_;
  std::unique_ptr<v1::Federation::Stub> federation_;
  std::unique_ptr<v1::Interop::Stub> interop_;
};

TEST_F(FederationHubE2e, MembersJoinBeatAndAreListed) {
  const auto refused = join("rt-x", "x1", "wrong-token");
  // A wrong token is refused with the same code in the header status and in the error.
  EXPECT_EQ(refused.header().status(), "QUOR_FEDERATION_JOIN_TOKEN_INVALID");
  EXPECT_EQ(refused.error().code(), "QUOR_FEDERATION_JOIN_TOKEN_INVALID");

  const auto a = join("rt-a", "fed-a1");
  // Federation replies use "OK" as the success status, unlike CapabilityLifecycle's "completed".
  ASSERT_EQ(a.header().status(), "OK") << a.error().message();
  EXPECT_EQ(a.heartbeat_interval_ms(), 15000);
  const auto b = join("rt-b", "fed-b1");
  // The second member sees the first member's node as its one peer; its own node is not counted.
  ASSERT_EQ(b.peer_nodes_size(), 1);
  EXPECT_EQ(b.peer_nodes(0).owner_runtime_id(), "rt-a");

  v1::FederationHeartbeatRequest beat;
  *beat.mutable_envelope() = envelope(kHubTenant);
  beat.set_runtime_id("rt-a");
  beat.set_federation_id(a.federation_id());
  *beat.add_local_nodes() = member_node("fed-a1");
  v1::FederationHeartbeatResponse beat_reply;
  ASSERT_TRUE(federation_->FederationHeartbeat(context().get(), beat, &beat_reply).ok());
  EXPECT_EQ(beat_reply.header().status(), "OK");
  // Both members' nodes, fed-a1 and fed-b1.
  EXPECT_EQ(beat_reply.all_nodes_size(), 2);
  // The inventory lost its ability: the member's spec version moves.
  EXPECT_EQ(beat_reply.federation_spec_version(), 1u);

  v1::ListFederatedNodesRequest list;
  *list.mutable_envelope() = envelope(kHubTenant);
  // "ec*" matches the ability "echo". fed-a1 no longer has it after rt-a's heartbeat, which
  // carried nodes only, so only fed-b1 is listed.
  list.set_ability_filter("ec*");
  v1::ListFederatedNodesResponse listed;
  ASSERT_TRUE(federation_->ListFederatedNodes(context().get(), list, &listed).ok());
  ASSERT_EQ(listed.nodes_size(), 1);
  EXPECT_EQ(listed.nodes(0).node().node_id(), "fed-b1");
}

TEST_F(FederationHubE2e, InvocationsReachTheOwnersWatchAndItsReportAnswersThem) {
  const auto a = join("rt-a", "fed-a1");
  const auto b = join("rt-b", "fed-b1");
  grpc::ClientContext watch_ctx;
  auto reader = watch(watch_ctx, "rt-a", a.federation_id());

  // Member B's dispatch to A's node. Should the watch not have been subscribed yet, the first
  // attempt times out and the next one is delivered.
  auto dispatched = std::async(std::launch::async, [&] {
    // One reply object is reused across attempts, and Clear stops fields of a retried reply from
    // leaking into the next.
    v1::DispatchFederatedInvocationResponse reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
      v1::DispatchFederatedInvocationRequest r;
      *r.mutable_envelope() = envelope(kHubTenant);
      r.set_source_runtime_id("rt-b");
      r.set_federation_id(b.federation_id());
      r.set_target_node_id("fed-a1");
      r.set_function_name("echo.run");
      r.set_arguments("{\"n\":1}");
      r.set_timeout_ms(3000);
      reply.Clear();
      EXPECT_TRUE(federation_->DispatchFederatedInvocation(context().get(), r, &reply).ok());
      // Retries only while the reply's state is 7, with at most three attempts. Any other state
      // ends the loop.
      if (reply.state() != 7) break;
    }
    return reply;
  });
  v1::FederatedInvocation inv;
  // The main thread reads the delivered invocation while the async thread is still blocked in the
  // dispatch. The report below is what lets that call return.
  ASSERT_TRUE(reader->Read(&inv));
  EXPECT_EQ(inv.source_runtime_id(), "rt-b");
  EXPECT_EQ(inv.function_name(), "echo.run");
  // A dispatch from one member to another counts as a single hop.
  EXPECT_EQ(inv.metadata().at("quor.federation.hop_count"), "1");
  EXPECT_TRUE(report(inv, "rt-a", "{\"done\":1}").accepted());
  // Waits for the dispatch, which can only return after the report, and checks that the report's
  // result reached the caller.
  const auto reply = dispatched.get();
  EXPECT_EQ(reply.header().status(), "OK");
  EXPECT_EQ(reply.state(), 5);
  EXPECT_EQ(reply.result(), "{\"done\":1}");
  EXPECT_EQ(reply.target_runtime_id(), "rt-a");
  EXPECT_EQ(reply.executed_on_node_id(), "fed-a1");

  // An MCP tool call for a tool on A's node, which this runtime does not hold itself.
  auto called = std::async(std::launch::async, [&] {
    v1::CallMcpToolResponse reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
      v1::CallMcpToolRequest r;
      *r.mutable_envelope() = envelope(kHubTenant);
      r.set_tool_name("remote_echo");
      r.mutable_target()->set_node_id("fed-a1");
      r.set_arguments("{\"n\":2}");
      r.set_timeout_seconds(3);
      reply.Clear();
      // The hub holds no "remote_echo" itself, so the call must travel as an invocation on rt-a's
      // watch. It uses the same retry rule as the dispatch.
      EXPECT_TRUE(interop_->CallMCPTool(context().get(), r, &reply).ok());
      if (reply.state() != 7) break;
    }
    return reply;
  });
  ASSERT_TRUE(reader->Read(&inv));
  EXPECT_EQ(inv.target_kind(), 2);
  EXPECT_EQ(inv.target_tool_name(), "remote_echo");
  // The forwarded tool call names the ability that exposes the tool, and passes the caller's
  // arguments through unchanged.
  EXPECT_EQ(inv.ability_name(), "echo");
  EXPECT_EQ(inv.argument_bytes(), "{\"n\":2}");
  EXPECT_TRUE(report(inv, "rt-a", "{\"echoed\":2}").accepted());
  const auto tool = called.get();
  EXPECT_EQ(tool.header().status(), "completed");
  EXPECT_EQ(tool.state(), 5);
  EXPECT_FALSE(tool.is_error());
  EXPECT_EQ(tool.result(), "{\"echoed\":2}");
  EXPECT_EQ(tool.selected_node_id(), "fed-a1");
  EXPECT_EQ(tool.ability_name(), "echo");

  // Cancelling ends the open stream. Reading until false and then calling Finish closes the call
  // before `watch_ctx` goes out of scope.
  watch_ctx.TryCancel();
  v1::FederatedInvocation rest;
  while (reader->Read(&rest)) {
  }
  reader->Finish();
}

}  // namespace
}  // namespace quor::testing
