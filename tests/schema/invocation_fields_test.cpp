// Fields of the shared records and of the invocation, policy and mission messages that are easy
// to get wrong.
#include <gtest/gtest.h>

#include "schema/schema_checks.h"

namespace quor::testing::schema {
namespace {

// Each row gives a message, a field and the field as describe() prints it: number, repeated or
// optional, type with the quor.v1 package dropped, and the oneof if any. For example, "10
// AbilityTarget in typed_target" requires field 10 of type AbilityTarget inside the typed_target
// oneof. expect_fields stops at the first message it cannot find.
TEST(InvocationFields, HaveTheirNumbersTypesAndLabels) {
  // Fields printed as int32, such as MissionStep.on_failure "8 int32", must be declared as plain
  // integers, since describe() would print an enum's name instead. Map rows print their key and
  // value types rather than an entry name. Repeated int32 rows such as enabled_hooks must also be
  // packed.
  expect_fields({
      // Shared records.
      {"Envelope", "retry_attempt", "9 uint32"},
      {"Envelope", "priority", "10 int32"},
      {"Envelope", "tolvane", "11 TolvaneContext"},
      {"TolvaneContext", "objectives", "3 ObjectiveWeights"},
      {"TolvaneContext", "enabled_hooks", "6 repeated int32"},
      {"Error", "context", "4 map<string, string>"},
      {"InvocationTarget", "required_tags", "5 repeated string"},
      {"InvocationTarget", "ability", "10 AbilityTarget in typed_target"},
      {"InvocationTarget", "mcp_tool", "11 McpToolTarget in typed_target"},
      {"InvocationTarget", "a2a_skill", "12 A2aSkillTarget in typed_target"},
      {"ContentEnvelope", "meta", "4 ContentMeta"},
      {"ContentEnvelope", "encryption", "5 int32"},
      {"ContentMeta", "width", "1 uint32"},
      {"ContentMeta", "duration_sec", "6 double"},
      {"PayloadRef", "content", "4 ContentEnvelope"},
      {"PayloadRef", "labels", "6 map<string, string>"},
      {"BatchInvokeItem", "payload_ref", "7 PayloadRef"},
      {"BackpressureSignal", "throttled", "3 bool"},
      {"CircuitBreakerStatus", "state_changed_at_unix_ms", "6 int64"},
      // Invocation: the async request shifts its payload fields; items carry errors off 100.
      {"InvokeAsyncRequest", "callback_url", "8 string"},
      {"InvokeAsyncRequest", "callback_on_states", "9 repeated int32"},
      {"InvokeAsyncRequest", "payload_ref", "10 PayloadRef"},
      {"InvokeAsyncRequest", "content_envelope", "11 ContentEnvelope"},
      {"InvokeServerStreamRequest", "metadata", "7 map<string, string>"},
      {"InvokeFanOutRequest", "targets", "2 repeated FanOutTarget"},
      {"InvokeBatchRequest", "items", "2 repeated BatchInvokeItem"},
      {"InvokeResponse", "circuit", "10 CircuitBreakerStatus"},
      {"InvokeResponse", "policy_decision_id", "13 string"},
      {"FanOutResult", "error", "6 Error"},
      {"BatchInvokeResult", "error", "8 Error"},
      {"ReplayResultResponse", "replayed", "2 bool"},
      {"ReplayResultResponse", "result", "4 bytes"},
      {"InvokeServerStreamResponse", "sequence", "8 uint64"},
      {"InvokeBatchAsyncResponse", "backpressure", "3 BackpressureSignal"},
      {"WatchInvocationResponse", "result_ref", "12 PayloadRef"},
      // Policy.
      {"PolicyEvaluateRequest", "context", "6 map<string, string>"},
      {"CreatePolicyRequest", "rules", "3 repeated PolicyRule"},
      {"CreateOverrideRequest", "expires_in_seconds", "6 int64"},
      {"PolicyRecord", "rules", "4 repeated PolicyRule"},
      {"PolicyDecision", "metadata", "4 map<string, string>"},
      {"GetPolicyResponse", "policy", "2 PolicyRecord"},
      {"ListPoliciesResponse", "policies", "2 repeated PolicyRecord"},
      {"GetDecisionResponse", "rule_outcomes", "6 repeated PolicyRuleOutcome"},
      {"CreateOverrideResponse", "expires_at_unix_ms", "3 int64"},
      // Missions.
      {"CreateMissionRequest", "steps", "4 repeated MissionStep"},
      {"CreateMissionRequest", "constraints", "5 MissionConstraints"},
      {"CreateMissionRequest", "metadata", "6 map<string, string>"},
      {"MissionStep", "on_failure", "8 int32"},
      {"MissionStep", "optional", "11 bool"},
      {"MissionStep", "content_envelope", "12 ContentEnvelope"},
      {"MissionConstraints", "deadline_unix_ms", "2 int64"},
      {"ListMissionsRequest", "filter_states", "2 repeated int32"},
      {"RollbackMissionRequest", "step_ids", "4 repeated string"},
      {"GetMissionResponse", "steps", "3 repeated MissionStepStatus"},
      {"GetMissionResponse", "metadata", "8 map<string, string>"},
      {"MissionNodeTelemetry", "start_snapshot", "6 ResourceSnapshot"},
      {"MissionNodeTelemetry", "end_snapshot", "7 ResourceSnapshot"},
      {"GetMissionTelemetryResponse", "completion_ratio", "4 double"},
      {"ListMissionsResponse", "cursor_not_found", "4 bool"},
      {"WatchMissionResponse", "mission_state", "6 int32"},
  });
}

// Numbers 7 to 9 of InvocationTarget must stay absent. Its single real oneof must hold exactly
// three members, matching the typed_target rows above at 10 to 12.
TEST(InvocationFields, InvocationTargetLeavesSevenToNineUnused) {
  expect_unused("InvocationTarget", {7, 8, 9});
  const pb::Descriptor* target = find_message("InvocationTarget");
  ASSERT_NE(target, nullptr);
  // real_oneof_decl_count leaves out the synthetic oneofs of proto3 optional fields. It is
  // asserted to be one before oneof_decl(0) is read, so a second real oneof stops the test here.
  ASSERT_EQ(target->real_oneof_decl_count(), 1);
  EXPECT_EQ(target->oneof_decl(0)->field_count(), 3);
}

}  // namespace
}  // namespace quor::testing::schema
