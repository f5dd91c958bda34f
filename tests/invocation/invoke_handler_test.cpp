// Invoke in-process: refusals in their stage order with what they leave behind, the wait for an
// earlier call of the same key, and the hand-off of a node another runtime owns.

#include "services/invocation/invoke_handler.h"

#include <gtest/gtest.h>

#include <regex>

#include "quor/v1/federation.pb.h"
#include "services/federation/federation_state.h"
#include "services/invocation/fingerprint.h"
#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_record.h"
#include "support/invocation_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::call_unary;
using quor::testing::StateFixture;

// Builds a minimal invoke for tenant acme with request req-1, ability cam and function shoot on
// the given node. An empty key leaves the call unbound, with no idempotency slot.
v1::InvokeRequest request(const std::string& node, const std::string& key = "") {
  v1::InvokeRequest r;
  r.mutable_envelope()->set_tenant_id("acme");
  r.mutable_envelope()->set_request_id("req-1");
  r.mutable_envelope()->set_idempotency_key(key);
  r.mutable_target()->set_node_id(node);
  r.mutable_target()->set_ability_name("cam");
  r.set_function_name("shoot");
  return r;
}

class InvokeHandlerTest : public ::testing::Test {
 protected:
  InvokeHandlerTest() {
    // Each test starts with one node, n1, of tenant acme, which the admitted calls here are placed
    // on.
    quor::testing::put_node(f_.state(), {.id = "n1", .tenant = "acme", .state = 3, .trust = 3});
  }
  v1::InvokeResponse invoke(v1::InvokeRequest r) {
    // Runs handle_invoke through call_unary with the fixture's context and hands back only the
    // reply.
    return call_unary(f_.ctx, handle_invoke, std::move(r));
  }
  InvocationState& st() { return *f_.state().invocation; }

  StateFixture f_;
};

TEST_F(InvokeHandlerTest, AnAdmittedUnboundCallIsRecordedAndItsFederationKeysDropped) {
  v1::InvokeRequest r = request("n1");
  (*r.mutable_metadata())["quor.federation.origin"] = "x";
  const v1::InvokeResponse reply = invoke(r);
  EXPECT_EQ(reply.state(), kInvocationCompleted);
  EXPECT_EQ(reply.scheduling_reason(), "strategy=direct,priority=3");
  // Finds the invocation again by tenant and request id, which resolves to the generated id.
  const std::string id = resolve_invocation_reference(st(), "acme", "req-1");
  const auto record = read_invocation(st(), id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, kInvocationCompleted);
  // The one form every path gives an invocation id.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("inv-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The JSON result embeds the invocation id in quoted form.
  EXPECT_NE(reply.result().find("\"invocation_id\":\"" + id + "\""), std::string::npos);

  // The same request with the key in it differs only by the dropped entry: same fingerprint.
  v1::InvokeRequest keyed = request("n1", "k");
  (*keyed.mutable_metadata())["quor.federation.hop_count"] = "1";
  const v1::InvokeResponse first = invoke(keyed);
  keyed.mutable_metadata()->clear();
  // A replay reply carries the stored scheduling reason with "idempotent_replay:" in front.
  // Because it matches after the hop_count entry was cleared, the federation entry played no part
  // in the fingerprint.
  EXPECT_EQ(invoke(keyed).scheduling_reason(), "idempotent_replay:" + first.scheduling_reason());
}

TEST_F(InvokeHandlerTest, RefusalsBeforeAdmissionCarryTheirReasonAndReleaseTheKey) {
  struct Case {
    std::string name;
    v1::InvokeRequest request;
    std::string code;
    std::string reason;
  };
  v1::InvokeRequest no_tenant = request("n1", "k1");
  no_tenant.mutable_envelope()->clear_tenant_id();
  v1::InvokeRequest unknown_tool = request("n1", "k2");
  unknown_tool.mutable_target()->mutable_mcp_tool()->set_tool_name("nope");
  // n9 is not registered, so this request passes tenant and target resolution and fails at
  // placement.
  v1::InvokeRequest no_node = request("n9", "k3");
  // One case per stage. Only the placement refusal carries an empty scheduling reason.
  const Case cases[] = {
      {"tenant", no_tenant, "QUOR_UNAUTHENTICATED", "missing_tenant"},
      {"target", unknown_tool, "QUOR_MCP_TOOL_NOT_FOUND", "target_resolution_failed"},
      {"placement", no_node, "QUOR_NO_NODE_AVAILABLE", ""},
  };
  // Each refusal is still an ordinary reply: state failed, a JSON content type and a header status
  // of "completed", not a transport error.
  for (const Case& c : cases) {
    const v1::InvokeResponse reply = invoke(c.request);
    EXPECT_EQ(reply.state(), kInvocationFailed) << c.name;
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.scheduling_reason(), c.reason) << c.name;
    EXPECT_EQ(reply.result_content_type(), "application/json") << c.name;
    EXPECT_EQ(reply.header().status(), "completed") << c.name;
  }
  // The claim of the unresolvable call was given back: nothing is left in flight.
  EXPECT_FALSE(st().idempotency_inflight.contains(make_scope_key("acme", "", "k2")));
  // The placement refusal was recorded under its key and replays.
  const v1::InvokeResponse replay = invoke(no_node);
  EXPECT_EQ(replay.error().code(), "QUOR_NO_NODE_AVAILABLE");
  // The stored reason of the placement refusal was empty, so the replay reason is the bare prefix.
  EXPECT_EQ(replay.scheduling_reason(), "idempotent_replay:");
}

TEST_F(InvokeHandlerTest, AKeyReusedWithAnotherRequestIsRefusedAndCounted) {
  const v1::InvokeResponse first = invoke(request("n1", "k"));
  ASSERT_FALSE(first.has_error()) << first.error().message();
  v1::InvokeRequest changed = request("n1", "k");
  changed.set_function_name("zoom");
  // Same key with a different function, so the fingerprints differ: the call is refused and the
  // rejection counter goes from 0 to 1.
  const v1::InvokeResponse refused = invoke(changed);
  EXPECT_EQ(refused.error().code(), "QUOR_IDEMPOTENCY_KEY_REUSED_WITH_DIFFERENT_REQUEST");
  EXPECT_EQ(refused.scheduling_reason(), "idempotency_request_mismatch");
  EXPECT_EQ(st().idempotency_fingerprint_rejections.load(), 1u);
  // A replay of the first request is not a mismatch.
  EXPECT_EQ(invoke(request("n1", "k")).scheduling_reason(),
            "idempotent_replay:" + first.scheduling_reason());
  // Still 1 after the matching replay: only mismatches are counted.
  EXPECT_EQ(st().idempotency_fingerprint_rejections.load(), 1u);
}

// Builds by hand what a still-running first call of key k would leave behind: a running record
// with a reason, an index entry and a bound fingerprint.
TEST_F(InvokeHandlerTest, ARepeatWaitsForTheRunningCallThenGivesUp) {
  const std::string scope = make_scope_key("acme", "", "k");
  quor::testing::put_invocation(f_.state(), {.id = "inv-running",
                                             .tenant = "acme",
                                             .state = kInvocationRunning,
                                             .created_at_unix_ms = f_.clock->now_unix_ms()});
  update_invocation(st(), "inv-running", [](InvocationRecord& r) { r.reason = "placed"; });
  idempotency_index_insert(f_.ctx, scope, "inv-running");
  v1::InvokeRequest r = request("n1", "k");
  // Binds the very fingerprint the repeat will compute, so the repeat is treated as a wait for the
  // earlier call and not as a mismatch.
  ASSERT_FALSE(bind_idempotency_fingerprint(st(), scope, "inv-running", invoke_fingerprint(r)));
  const auto started = std::chrono::steady_clock::now();
  const v1::InvokeResponse reply = invoke(r);
  // The handler waits at least a second for the running call before it answers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(reply.error().code(), "QUOR_IDEMPOTENT_IN_PROGRESS");
  EXPECT_TRUE(reply.error().retryable());
  // The pending reply names the running record's reason, "placed", after the prefix.
  EXPECT_EQ(reply.scheduling_reason(), "idempotent_pending:placed");
}

TEST_F(InvokeHandlerTest, ANodeOfAnotherRuntimeFailsWithoutAHubLink) {
  v1::FederatedNodeEntry entry;
  entry.set_owner_runtime_id("runtime-b");
  entry.mutable_node()->set_node_id("remote-1");
  entry.mutable_node()->set_tenant_id("acme");
  entry.mutable_node()->set_state(3);
  entry.mutable_node()->set_trust_level(3);
  entry.mutable_node()->add_abilities("cam");
  entry.mutable_node()->add_functions("shoot");
  // remote-1 exists only in the federation table, owned by runtime-b, and offers cam and shoot, so
  // placement picks it over the local table.
  f_.state().federation->federated_nodes.insert_or_assign("remote-1", entry);

  // Placement succeeds with the federated strategy, then dispatch fails as retryable because the
  // fixture has no hub connection.
  const v1::InvokeResponse reply = invoke(request("remote-1"));
  EXPECT_EQ(reply.state(), kInvocationFailed);
  EXPECT_EQ(reply.error().code(), "QUOR_FEDERATION_DISPATCH_FAILED");
  EXPECT_EQ(reply.error().message(),
            "federated target selected but local runtime is not connected to a hub");
  EXPECT_TRUE(reply.error().retryable());
  EXPECT_EQ(reply.scheduling_reason(),
            "strategy=federated_direct,owner_runtime_id=runtime-b,priority=3");
  EXPECT_DOUBLE_EQ(reply.scheduling_score().latency_score(), 0.8);
  // The dispatch failure is audited with its reason as the detail.
  EXPECT_EQ(f_.state().audit_ring.snapshot().back().detail_json,
            R"({"reason":"federation_dispatch_failed"})");

  v1::InvokeRequest looping = request("remote-1");
  (*looping.mutable_metadata())["quor.federation.hop_count"] = "+4";
  const v1::InvokeResponse limited = invoke(looping);
  EXPECT_EQ(limited.error().code(), "QUOR_FEDERATION_HOP_LIMIT_EXCEEDED");
  EXPECT_EQ(limited.error().message(), "federation hop limit exceeded (4 >= 4)");
  EXPECT_EQ(limited.scheduling_reason(), "federation_hop_limit_exceeded");
}

}  // namespace
}  // namespace quor::runtime::invocation
