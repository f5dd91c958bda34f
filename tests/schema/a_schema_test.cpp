// Schema checks for the invocation, policy and mission areas and the shared records.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/v1/common.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "quor/v1/policy.pb.h"

namespace {

namespace pb = google::protobuf;

// One expected RPC: its name, the short names of its request and reply messages under quor.v1, and
// both streaming flags.
struct MethodCase {
  const char* name;
  const char* input;
  const char* output;
  bool client_streaming;
  bool server_streaming;
};

struct ServiceCase {
  const pb::FileDescriptor* file;
  const char* service;
  std::vector<MethodCase> methods;
};

// A generated class of each file links that file in and names where its service must live.
std::vector<ServiceCase> service_cases() {
  // Method lists follow the order the tests compare against, so moving an RPC within its service
  // fails the first test.
  return {
      {quor::v1::InvokeRequest::descriptor()->file(),
       "Invocation",
       {
           {"Invoke", "InvokeRequest", "InvokeResponse", false, false},
           {"InvokeFanOut", "InvokeFanOutRequest", "InvokeFanOutResponse", false, false},
           {"GetInvocation", "GetInvocationRequest", "GetInvocationResponse", false, false},
           {"CancelInvocation", "CancelInvocationRequest", "CancelInvocationResponse", false,
            false},
           {"ReplayResult", "ReplayResultRequest", "ReplayResultResponse", false, false},
           {"QueryInvocations", "QueryInvocationsRequest", "QueryInvocationsResponse", false,
            false},
           {"InvokeAsync", "InvokeAsyncRequest", "InvokeAsyncResponse", false, false},
           {"WatchInvocation", "WatchInvocationRequest", "WatchInvocationResponse", false, true},
           {"InvokeServerStream", "InvokeServerStreamRequest", "InvokeServerStreamResponse", false,
            true},
           {"InvokeBatch", "InvokeBatchRequest", "InvokeBatchResponse", false, false},
           {"InvokeBatchAsync", "InvokeBatchAsyncRequest", "InvokeBatchAsyncResponse", false,
            false},
       }},
      {quor::v1::PolicyEvaluateRequest::descriptor()->file(),
       "Policy",
       {
           {"Evaluate", "PolicyEvaluateRequest", "PolicyEvaluateResponse", false, false},
           {"Simulate", "PolicySimulateRequest", "PolicySimulateResponse", false, false},
           {"CreatePolicy", "CreatePolicyRequest", "CreatePolicyResponse", false, false},
           {"UpdatePolicy", "UpdatePolicyRequest", "UpdatePolicyResponse", false, false},
           {"GetPolicy", "GetPolicyRequest", "GetPolicyResponse", false, false},
           {"ListPolicies", "ListPoliciesRequest", "ListPoliciesResponse", false, false},
           {"CreateOverride", "CreateOverrideRequest", "CreateOverrideResponse", false, false},
           {"RevokeOverride", "RevokeOverrideRequest", "RevokeOverrideResponse", false, false},
           {"GetDecision", "GetDecisionRequest", "GetDecisionResponse", false, false},
       }},
      {quor::v1::CreateMissionRequest::descriptor()->file(),
       "MissionControl",
       {
           {"CreateMission", "CreateMissionRequest", "CreateMissionResponse", false, false},
           {"DispatchMission", "DispatchMissionRequest", "DispatchMissionResponse", false, false},
           {"CancelMission", "CancelMissionRequest", "CancelMissionResponse", false, false},
           {"AbortMission", "AbortMissionRequest", "AbortMissionResponse", false, false},
           {"RetryStep", "RetryStepRequest", "RetryStepResponse", false, false},
           {"SkipStep", "SkipStepRequest", "SkipStepResponse", false, false},
           {"RollbackMission", "RollbackMissionRequest", "RollbackMissionResponse", false, false},
           {"GetMission", "GetMissionRequest", "GetMissionResponse", false, false},
           {"GetMissionTimeline", "GetMissionTimelineRequest", "GetMissionTimelineResponse", false,
            false},
           {"GetMissionTelemetry", "GetMissionTelemetryRequest", "GetMissionTelemetryResponse",
            false, false},
           {"ListMissions", "ListMissionsRequest", "ListMissionsResponse", false, false},
           {"WatchMission", "WatchMissionRequest", "WatchMissionResponse", false, true},
       }},
  };
}

// A null message gives null instead of crashing, so lookups on a missing type chain into a failed
// check. A number with no field also gives null.
const pb::FieldDescriptor* field_of(const pb::Descriptor* message, int number) {
  return message == nullptr ? nullptr : message->FindFieldByNumber(number);
}

// Checks a singular message field in full: number, name, a type under quor.v1, and not repeated,
// which also rules out maps. A null field is false, so a missing field fails the expectation
// instead of crashing.
bool is_message_field(const pb::FieldDescriptor* field, int number, const char* name,
                      const char* type_name) {
  // message_type() is reached only after TYPE_MESSAGE is confirmed, so it is not null when read
  // here.
  return field != nullptr && field->number() == number && field->name() == name &&
         field->type() == pb::FieldDescriptor::TYPE_MESSAGE && !field->is_repeated() &&
         field->message_type()->full_name() == std::string("quor.v1.") + type_name;
}

TEST(SchemaAServices, MethodsFollowTheCatalogInOrder) {
  for (const auto& svc : service_cases()) {
    SCOPED_TRACE(svc.service);
    // Searches only the given file, so a service declared in another file fails here.
    const pb::ServiceDescriptor* service = svc.file->FindServiceByName(svc.service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->full_name(), std::string("quor.v1.") + svc.service);
    // Asserting the count first keeps the loop below from indexing past svc.methods.
    ASSERT_EQ(service->method_count(), static_cast<int>(svc.methods.size()));
    // Comparing by index enforces declaration order, not just the same set of methods.
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      const MethodCase& want = svc.methods[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(method->name(), want.name);
      EXPECT_EQ(method->input_type()->full_name(), std::string("quor.v1.") + want.input);
      EXPECT_EQ(method->output_type()->full_name(), std::string("quor.v1.") + want.output);
      // No method here streams from the client; only the Watch and server-stream methods stream to
      // it.
      EXPECT_EQ(method->client_streaming(), want.client_streaming);
      EXPECT_EQ(method->server_streaming(), want.server_streaming);
    }
  }
}

// Every request carries the envelope at 1; every reply carries header at 1 and error at 100,
// except the two watch items, which have no header and carry their error as told.
TEST(SchemaAServices, RequestsCarryEnvelopeAndRepliesHeaderAndError) {
  for (const auto& svc : service_cases()) {
    const pb::ServiceDescriptor* service = svc.file->FindServiceByName(svc.service);
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::Descriptor* request = service->method(i)->input_type();
      const pb::Descriptor* reply = service->method(i)->output_type();
      SCOPED_TRACE(service->method(i)->full_name());
      // Every request, with no exception, must hold a singular quor.v1.Envelope named envelope at
      // number 1.
      EXPECT_TRUE(is_message_field(field_of(request, 1), 1, "envelope", "Envelope"));
      // WatchInvocation's stream items may use number 1 for another field, but not a
      // ResponseHeader named header. Their error sits at 10 and nothing may sit at 100.
      if (reply->name() == "WatchInvocationResponse") {
        EXPECT_FALSE(is_message_field(field_of(reply, 1), 1, "header", "ResponseHeader"));
        EXPECT_EQ(field_of(reply, 100), nullptr);
        EXPECT_TRUE(is_message_field(field_of(reply, 10), 10, "error", "Error"));
      } else if (reply->name() == "WatchMissionResponse") {
        EXPECT_EQ(field_of(reply, 100), nullptr);
        EXPECT_EQ(reply->FindFieldByName("header"), nullptr);
        EXPECT_EQ(reply->FindFieldByName("error"), nullptr);
      } else {
        // Every other reply needs both fields, including the streamed InvokeServerStreamResponse.
        EXPECT_TRUE(is_message_field(field_of(reply, 1), 1, "header", "ResponseHeader"));
        EXPECT_TRUE(is_message_field(field_of(reply, 100), 100, "error", "Error"));
      }
    }
  }
}

// kMap is kept apart from kRepeated because a map field also reports itself as repeated in the
// descriptor.
enum class Label { kSingular, kRepeated, kMap };

// One expected field, found by its message's short name under quor.v1 and its own field name.
struct FieldCase {
  const char* message;
  const char* field;
  int number;
  pb::FieldDescriptor::Type type;
  Label label;
  const char* message_type;  // for message fields; "" otherwise
  const char* oneof;         // group name; "" when not in a oneof
};

using T = pb::FieldDescriptor;

// Each row pins one field's number, type, label, message type and oneof group. Fields of the same
// messages that are not listed go unchecked.
const FieldCase kFieldCases[] = {
    // Shared records.
    {"Envelope", "retry_attempt", 9, T::TYPE_UINT32, Label::kSingular, "", ""},
    {"Envelope", "priority", 10, T::TYPE_INT32, Label::kSingular, "", ""},
    {"Envelope", "tolvane", 11, T::TYPE_MESSAGE, Label::kSingular, "TolvaneContext", ""},
    {"TolvaneContext", "objectives", 3, T::TYPE_MESSAGE, Label::kSingular, "ObjectiveWeights", ""},
    {"TolvaneContext", "enabled_hooks", 6, T::TYPE_INT32, Label::kRepeated, "", ""},
    {"Error", "context", 4, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"InvocationTarget", "required_tags", 5, T::TYPE_STRING, Label::kRepeated, "", ""},
    {"InvocationTarget", "ability", 10, T::TYPE_MESSAGE, Label::kSingular, "AbilityTarget",
     "typed_target"},
    {"InvocationTarget", "mcp_tool", 11, T::TYPE_MESSAGE, Label::kSingular, "McpToolTarget",
     "typed_target"},
    {"InvocationTarget", "a2a_skill", 12, T::TYPE_MESSAGE, Label::kSingular, "A2aSkillTarget",
     "typed_target"},
    {"ContentEnvelope", "meta", 4, T::TYPE_MESSAGE, Label::kSingular, "ContentMeta", ""},
    {"ContentEnvelope", "encryption", 5, T::TYPE_INT32, Label::kSingular, "", ""},
    {"ContentMeta", "width", 1, T::TYPE_UINT32, Label::kSingular, "", ""},
    {"ContentMeta", "duration_sec", 6, T::TYPE_DOUBLE, Label::kSingular, "", ""},
    {"PayloadRef", "content", 4, T::TYPE_MESSAGE, Label::kSingular, "ContentEnvelope", ""},
    {"PayloadRef", "labels", 6, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"BatchInvokeItem", "payload_ref", 7, T::TYPE_MESSAGE, Label::kSingular, "PayloadRef", ""},
    {"BackpressureSignal", "throttled", 3, T::TYPE_BOOL, Label::kSingular, "", ""},
    {"CircuitBreakerStatus", "state_changed_at_unix_ms", 6, T::TYPE_INT64, Label::kSingular, "",
     ""},
    // Invocation: the async request shifts its payload fields; items carry errors off 100.
    {"InvokeAsyncRequest", "callback_url", 8, T::TYPE_STRING, Label::kSingular, "", ""},
    {"InvokeAsyncRequest", "callback_on_states", 9, T::TYPE_INT32, Label::kRepeated, "", ""},
    {"InvokeAsyncRequest", "payload_ref", 10, T::TYPE_MESSAGE, Label::kSingular, "PayloadRef", ""},
    {"InvokeAsyncRequest", "content_envelope", 11, T::TYPE_MESSAGE, Label::kSingular,
     "ContentEnvelope", ""},
    {"InvokeServerStreamRequest", "metadata", 7, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"InvokeFanOutRequest", "targets", 2, T::TYPE_MESSAGE, Label::kRepeated, "FanOutTarget", ""},
    {"InvokeBatchRequest", "items", 2, T::TYPE_MESSAGE, Label::kRepeated, "BatchInvokeItem", ""},
    {"InvokeResponse", "circuit", 10, T::TYPE_MESSAGE, Label::kSingular, "CircuitBreakerStatus",
     ""},
    {"InvokeResponse", "policy_decision_id", 13, T::TYPE_STRING, Label::kSingular, "", ""},
    {"FanOutResult", "error", 6, T::TYPE_MESSAGE, Label::kSingular, "Error", ""},
    {"BatchInvokeResult", "error", 8, T::TYPE_MESSAGE, Label::kSingular, "Error", ""},
    {"ReplayResultResponse", "replayed", 2, T::TYPE_BOOL, Label::kSingular, "", ""},
    {"ReplayResultResponse", "result", 4, T::TYPE_BYTES, Label::kSingular, "", ""},
    {"InvokeServerStreamResponse", "sequence", 8, T::TYPE_UINT64, Label::kSingular, "", ""},
    {"InvokeBatchAsyncResponse", "backpressure", 3, T::TYPE_MESSAGE, Label::kSingular,
     "BackpressureSignal", ""},
    {"WatchInvocationResponse", "result_ref", 12, T::TYPE_MESSAGE, Label::kSingular, "PayloadRef",
     ""},
    // Policy.
    {"PolicyEvaluateRequest", "context", 6, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"CreatePolicyRequest", "rules", 3, T::TYPE_MESSAGE, Label::kRepeated, "PolicyRule", ""},
    {"CreateOverrideRequest", "expires_in_seconds", 6, T::TYPE_INT64, Label::kSingular, "", ""},
    {"PolicyRecord", "rules", 4, T::TYPE_MESSAGE, Label::kRepeated, "PolicyRule", ""},
    {"PolicyDecision", "metadata", 4, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"GetPolicyResponse", "policy", 2, T::TYPE_MESSAGE, Label::kSingular, "PolicyRecord", ""},
    {"ListPoliciesResponse", "policies", 2, T::TYPE_MESSAGE, Label::kRepeated, "PolicyRecord", ""},
    {"GetDecisionResponse", "rule_outcomes", 6, T::TYPE_MESSAGE, Label::kRepeated,
     "PolicyRuleOutcome", ""},
    {"CreateOverrideResponse", "expires_at_unix_ms", 3, T::TYPE_INT64, Label::kSingular, "", ""},
    // Missions.
    {"CreateMissionRequest", "steps", 4, T::TYPE_MESSAGE, Label::kRepeated, "MissionStep", ""},
    {"CreateMissionRequest", "constraints", 5, T::TYPE_MESSAGE, Label::kSingular,
     "MissionConstraints", ""},
    {"CreateMissionRequest", "metadata", 6, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"MissionStep", "on_failure", 8, T::TYPE_INT32, Label::kSingular, "", ""},
    {"MissionStep", "optional", 11, T::TYPE_BOOL, Label::kSingular, "", ""},
    {"MissionStep", "content_envelope", 12, T::TYPE_MESSAGE, Label::kSingular, "ContentEnvelope",
     ""},
    {"MissionConstraints", "deadline_unix_ms", 2, T::TYPE_INT64, Label::kSingular, "", ""},
    {"ListMissionsRequest", "filter_states", 2, T::TYPE_INT32, Label::kRepeated, "", ""},
    {"RollbackMissionRequest", "step_ids", 4, T::TYPE_STRING, Label::kRepeated, "", ""},
    {"GetMissionResponse", "steps", 3, T::TYPE_MESSAGE, Label::kRepeated, "MissionStepStatus", ""},
    {"GetMissionResponse", "metadata", 8, T::TYPE_MESSAGE, Label::kMap, "", ""},
    {"MissionNodeTelemetry", "start_snapshot", 6, T::TYPE_MESSAGE, Label::kSingular,
     "ResourceSnapshot", ""},
    {"MissionNodeTelemetry", "end_snapshot", 7, T::TYPE_MESSAGE, Label::kSingular,
     "ResourceSnapshot", ""},
    {"GetMissionTelemetryResponse", "completion_ratio", 4, T::TYPE_DOUBLE, Label::kSingular, "",
     ""},
    {"ListMissionsResponse", "cursor_not_found", 4, T::TYPE_BOOL, Label::kSingular, "", ""},
    {"WatchMissionResponse", "mission_state", 6, T::TYPE_INT32, Label::kSingular, "", ""},
};

TEST(SchemaAFields, TrickyFieldsHaveTheirNumbersTypesAndShapes) {
  // Make sure every file of this area is linked, whichever tests run.
  ASSERT_NE(quor::v1::Envelope::descriptor(), nullptr);
  // Calling service_cases touches generated classes of the invoke, policy and mission files, so
  // they are linked even when this test runs alone.
  ASSERT_NE(service_cases().size(), 0U);
  // The generated pool holds every linked .proto file, so rows can name messages from any of them
  // by full name.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor* message =
        pool->FindMessageTypeByName(std::string("quor.v1.") + c.message);
    ASSERT_NE(message, nullptr);
    const pb::FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    // No listed field may use proto3 optional, which also keeps synthetic oneofs out of the oneof
    // check below.
    EXPECT_FALSE(field->has_optional_keyword());
    // A map is also repeated, so kMap expects true from both checks and kRepeated expects true
    // only from the second.
    EXPECT_EQ(field->is_map(), c.label == Label::kMap);
    EXPECT_EQ(field->is_repeated(), c.label != Label::kSingular);
    // A map's entry type is generated, so only its key and value types are compared, and both must
    // be string.
    if (c.label == Label::kMap) {
      const pb::Descriptor* entry = field->message_type();
      EXPECT_EQ(entry->map_key()->type(), T::TYPE_STRING);
      EXPECT_EQ(entry->map_value()->type(), T::TYPE_STRING);
    } else if (c.type == T::TYPE_MESSAGE) {
      EXPECT_EQ(field->message_type()->full_name(), std::string("quor.v1.") + c.message_type);
    }
    // Only packable repeated fields, numeric scalars and enums, must be packed. Repeated strings
    // and messages skip the check because they cannot be packed.
    if (c.label == Label::kRepeated && field->is_packable()) {
      EXPECT_TRUE(field->is_packed());
    }
    // real_containing_oneof ignores proto3 optional's synthetic oneofs. A field outside any oneof
    // maps to "", which matches the table's empty group.
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), c.oneof);
  }
}

TEST(SchemaAFields, InvocationTargetLeavesSevenToNineUnused) {
  const pb::Descriptor* target = quor::v1::InvocationTarget::descriptor();
  // Numbers 7 to 9 must stay free. The typed_target members sit at 10 to 12.
  for (int number = 7; number <= 9; ++number) {
    EXPECT_EQ(target->FindFieldByNumber(number), nullptr) << number;
  }
  // Exactly one real oneof, and its three members must be the only ones, so adding a fourth target
  // fails here.
  ASSERT_EQ(target->real_oneof_decl_count(), 1);
  EXPECT_EQ(target->oneof_decl(0)->field_count(), 3);
}

}  // namespace
