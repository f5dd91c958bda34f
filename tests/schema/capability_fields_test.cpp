// Fields of the capability lifecycle, interop and federation messages that are easy to get wrong,
// and the numbers those layouts leave out.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "schema/schema_checks.h"

namespace quor::testing::schema {
namespace {

// Each entry gives a message, a field name and the expected layout as text: the number first, then
// a bare type, "repeated" plus a type, or a map<key, value> form. For example, "6 map<string,
// uint64>" means field 6 is a map with string keys and uint64 values.
TEST(CapabilityFields, HaveTheirNumbersTypesAndLabels) {
  expect_fields({
      {"CapabilityDescriptor", "requirements", "5 map<string, string>"},
      {"CapabilityDescriptor", "a2a_skill", "10 A2aSkillSpec"},
      {"CapabilityDescriptor", "mcp_tools", "11 repeated McpToolSpec"},
      {"PublishPackageResponse", "descriptor_", "3 CapabilityDescriptor"},
      {"PublishPackageResponse", "ref", "2 CapabilityPackageRef"},
      {"PublishPackageRequest", "publisher_key_version", "11 uint32"},
      {"InstallCapabilityRequest", "policy", "4 InstallPolicy"},
      {"CreateRolloutRequest", "stages", "3 repeated RolloutStage"},
      {"RolloutStage", "max_error_rate", "5 double"},
      {"GetRolloutResponse", "current_stage", "3 RolloutStageStatus"},
      {"SignPackageResponse", "signer_key_version", "3 uint32"},
      {"ListNodeCapabilitiesRequest", "filter_states", "3 repeated int32"},
      {"ListConsentsResponse", "consents", "2 repeated Consent"},
      {"WatchCapabilityEventsResponse", "detail", "7 string"},
      {"McpToolSpec", "category_kind", "20 int32"},
      {"McpToolEntry", "summary", "6 McpToolSpecSummary"},
      {"McpToolStreamChunk", "sequence", "6 uint64"},
      {"StreamA2aTaskResponse", "task_id", "1 string"},
      {"A2aAgentEntry", "device", "5 DeviceMeta"},
      {"BridgeCallResponse", "hook_outcome", "20 BridgeHookOutcome"},
      {"BridgeMcpResponse", "selected_node_id", "5 string"},
      {"BridgeMcpResponse", "elapsed_ms", "6 int64"},
      {"BridgeTarnwickRequest", "hook_meta", "4 map<string, string>"},
      {"CallMcpToolRequest", "target", "4 InvocationTarget"},
      {"FederatedNodeEntry", "node", "1 NodeDescriptor"},
      {"FederatedAbilitySummary", "state_version", "6 uint64"},
      {"FederatedAbilitySummary", "mcp_tools", "7 repeated McpToolSpecSummary"},
      {"FederatedInvocation", "metadata", "16 map<string, string>"},
      {"FederatedInvocation", "content_envelope", "17 ContentEnvelope"},
      {"FederatedInvocation", "payload_ref", "18 PayloadRef"},
      {"FederatedInvocation", "target_kind", "20 int32"},
      {"JoinFederationRequest", "local_nodes", "4 repeated NodeDescriptor"},
      {"JoinFederationResponse", "heartbeat_interval_ms", "3 int32"},
      {"JoinFederationResponse", "peer_nodes", "4 repeated FederatedNodeEntry"},
      {"FederationHeartbeatResponse", "pending_invocations", "3 repeated FederatedInvocation"},
      {"FederationHeartbeatResponse", "federation_spec_version", "5 uint64"},
      {"FederationHeartbeatResponse", "federation_member_spec_versions", "6 map<string, uint64>"},
      {"DispatchFederatedInvocationRequest", "timeout_ms", "14 int64"},
      {"DispatchFederatedInvocationResponse", "elapsed_ms", "8 int64"},
      {"FederatedInvocationResultRequest", "execution_error", "6 Error"},
      {"FederatedInvocationResultRequest", "error", "100 Error"},
  });
}

// Each pair names a message and the field numbers it must leave unused.
TEST(CapabilityFields, ReservedGapsStayUnused) {
  const std::vector<std::pair<const char*, std::vector<int>>> gaps = {
      {"CapabilityDescriptor", {9}},
      {"McpToolSpec", {14, 15, 16, 17, 18, 19}},
      {"McpToolEntry", {1}},
      {"BridgeSabrellinResponse", {20}},
      {"FederatedInvocation", {6, 7}},
      {"DispatchFederatedInvocationResponse", {6}},
      {"FederatedInvocationResultRequest", {5}},
  };
  // expect_unused is called once per message with all of that message's numbers.
  for (const auto& [message, numbers] : gaps) expect_unused(message, numbers);
}

// A full tool spec decodes as a summary only while every kept field mirrors the spec's.
TEST(CapabilityFields, ToolSummaryMirrorsTheFullSpec) {
  // Looked up by bare name, so a missing type yields null; the ASSERTs stop the test before either
  // descriptor is used.
  const pb::Descriptor* spec = find_message("McpToolSpec");
  const pb::Descriptor* summary = find_message("McpToolSpecSummary");
  ASSERT_NE(spec, nullptr);
  ASSERT_NE(summary, nullptr);
  // Exactly nine fields: a tenth summary field fails here even if it matches the spec.
  EXPECT_EQ(summary->field_count(), 9);
  for (int i = 0; i < summary->field_count(); ++i) {
    const pb::FieldDescriptor* kept = summary->field(i);
    SCOPED_TRACE(kept->name());
    // A summary field with no spec field of the same name stops the test, because full would be
    // null below.
    const pb::FieldDescriptor* full = spec->FindFieldByName(kept->name());
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(kept->number(), full->number());
    EXPECT_EQ(kept->type(), full->type());
    EXPECT_EQ(kept->is_repeated(), full->is_repeated());
  }
}

}  // namespace
}  // namespace quor::testing::schema
