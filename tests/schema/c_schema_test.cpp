// Schema checks for the capability lifecycle, interop and federation areas.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "quor/v1/federation.pb.h"
#include "quor/v1/interop.pb.h"

namespace {

namespace pb = google::protobuf;
using Type = pb::FieldDescriptor::Type;

// Prefixes the package, so "Envelope" becomes "quor.v1.Envelope", the form full_name() reports;
// every type name in the tables below is written bare and passes through here before it is
// compared.
std::string qualified(const std::string& name) { return "quor.v1." + name; }

// One expected RPC: its name, its bare request and reply type names, and whether the server
// streams. Client streaming has no slot because every method must have it off.
struct MethodCase {
  const char* name;
  const char* input;
  const char* output;
  bool server_streaming;
};

// Pairs the file a service must be declared in with the service name and its methods in
// declaration order; order matters because the methods are compared by index.
struct ServiceCase {
  const pb::FileDescriptor* file;
  const char* service;
  std::vector<MethodCase> methods;
};

// Referencing a generated class of each file links it in and names the file the service must
// live in. None of these methods takes a request stream.
std::vector<ServiceCase> service_cases() {
  // Method names spell MCP and A2A in capitals while message names use Mcp and A2a, so both
  // spellings must match exactly. The streaming calls CallMCPToolStream and StreamA2ATask reuse
  // their unary sibling's request type, and ReportInvocationResult takes
  // FederatedInvocationResultRequest rather than a name built from the method's.
  return {
      {quor::v1::PublishPackageRequest::descriptor()->file(),
       "CapabilityLifecycle",
       {
           {"PublishPackage", "PublishPackageRequest", "PublishPackageResponse", false},
           {"GetPackage", "GetPackageRequest", "GetPackageResponse", false},
           {"DeprecatePackage", "DeprecatePackageRequest", "DeprecatePackageResponse", false},
           {"SignPackage", "SignPackageRequest", "SignPackageResponse", false},
           {"PromotePackage", "PromotePackageRequest", "PromotePackageResponse", false},
           {"CreateRollout", "CreateRolloutRequest", "CreateRolloutResponse", false},
           {"GetRollout", "GetRolloutRequest", "GetRolloutResponse", false},
           {"PauseRollout", "PauseRolloutRequest", "PauseRolloutResponse", false},
           {"ResumeRollout", "ResumeRolloutRequest", "ResumeRolloutResponse", false},
           {"AbortRollout", "AbortRolloutRequest", "AbortRolloutResponse", false},
           {"InstallCapability", "InstallCapabilityRequest", "InstallCapabilityResponse", false},
           {"ActivateCapability", "ActivateCapabilityRequest", "ActivateCapabilityResponse",
            false},
           {"DeactivateCapability", "DeactivateCapabilityRequest", "DeactivateCapabilityResponse",
            false},
           {"RollbackCapability", "RollbackCapabilityRequest", "RollbackCapabilityResponse",
            false},
           {"RevokeCapability", "RevokeCapabilityRequest", "RevokeCapabilityResponse", false},
           {"UninstallCapability", "UninstallCapabilityRequest", "UninstallCapabilityResponse",
            false},
           {"ListNodeCapabilities", "ListNodeCapabilitiesRequest", "ListNodeCapabilitiesResponse",
            false},
           {"QueryCapabilities", "QueryCapabilitiesRequest", "QueryCapabilitiesResponse", false},
           {"ResolveCapability", "ResolveCapabilityRequest", "ResolveCapabilityResponse", false},
           {"GrantConsent", "GrantConsentRequest", "GrantConsentResponse", false},
           {"RevokeConsent", "RevokeConsentRequest", "RevokeConsentResponse", false},
           {"ListConsents", "ListConsentsRequest", "ListConsentsResponse", false},
           {"WatchCapabilityEvents", "WatchCapabilityEventsRequest",
            "WatchCapabilityEventsResponse", true},
       }},
      {quor::v1::ListMcpToolsRequest::descriptor()->file(),
       "Interop",
       {
           {"ListMCPTools", "ListMcpToolsRequest", "ListMcpToolsResponse", false},
           {"GetMCPToolDetail", "GetMcpToolDetailRequest", "GetMcpToolDetailResponse", false},
           {"CallMCPTool", "CallMcpToolRequest", "CallMcpToolResponse", false},
           {"CallMCPToolStream", "CallMcpToolRequest", "McpToolStreamChunk", true},
           {"GetA2AAgentCard", "GetA2aAgentCardRequest", "GetA2aAgentCardResponse", false},
           {"ListA2AAgents", "ListA2aAgentsRequest", "ListA2aAgentsResponse", false},
           {"SendA2ATask", "SendA2aTaskRequest", "SendA2aTaskResponse", false},
           {"StreamA2ATask", "SendA2aTaskRequest", "StreamA2aTaskResponse", true},
           {"BridgeCall", "BridgeCallRequest", "BridgeCallResponse", false},
           {"BridgeMCP", "BridgeMcpRequest", "BridgeMcpResponse", false},
           {"BridgeA2A", "BridgeA2aRequest", "BridgeA2aResponse", false},
           {"BridgeSabrellin", "BridgeSabrellinRequest", "BridgeSabrellinResponse", false},
           {"BridgeTarnwick", "BridgeTarnwickRequest", "BridgeTarnwickResponse", false},
       }},
      {quor::v1::JoinFederationRequest::descriptor()->file(),
       "Federation",
       {
           {"JoinFederation", "JoinFederationRequest", "JoinFederationResponse", false},
           {"LeaveFederation", "LeaveFederationRequest", "LeaveFederationResponse", false},
           {"FederationHeartbeat", "FederationHeartbeatRequest", "FederationHeartbeatResponse",
            false},
           {"DispatchFederatedInvocation", "DispatchFederatedInvocationRequest",
            "DispatchFederatedInvocationResponse", false},
           {"WatchFederatedInvocations", "WatchFederatedInvocationsRequest",
            "FederatedInvocation", true},
           {"ReportInvocationResult", "FederatedInvocationResultRequest",
            "FederatedInvocationResultResponse", false},
           {"ListFederatedNodes", "ListFederatedNodesRequest", "ListFederatedNodesResponse",
            false},
       }},
  };
}

// True only when a field with that number exists, has exactly that name, is singular and is a
// message of the named quor.v1 type. The && chain stops at a null field, and message_type() is
// reached only after the type check, so it is never read from a scalar field.
bool has_message_field(const pb::Descriptor* message, int number, const char* name,
                       const char* type_name) {
  // Returns null when no field uses this number, which makes the whole check false.
  const pb::FieldDescriptor* field = message->FindFieldByNumber(number);
  return field != nullptr && field->name() == name && !field->is_repeated() &&
         field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
         field->message_type()->full_name() == qualified(type_name);
}

// The method count is asserted first, so a missing or extra method fails before the index loop.
// The loop then compares position by position, so reordering methods in the service fails this
// test even when the set of methods is unchanged.
TEST(SchemaCServices, MethodsFollowTheCatalogInOrder) {
  for (const auto& svc : service_cases()) {
    // Labels every failure below with the service name; the trace at the method level adds the
    // method name.
    SCOPED_TRACE(svc.service);
    // Searches only the given file, so a service with this name declared in another file is not
    // found and the test stops here.
    const pb::ServiceDescriptor* service = svc.file->FindServiceByName(svc.service);
    ASSERT_NE(service, nullptr);
    // ASSERT rather than EXPECT: on a count mismatch the loop would index svc.methods out of
    // range, so the test stops instead.
    ASSERT_EQ(service->method_count(), static_cast<int>(svc.methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      const MethodCase& want = svc.methods[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(method->name(), want.name);
      EXPECT_EQ(method->input_type()->full_name(), qualified(want.input));
      EXPECT_EQ(method->output_type()->full_name(), qualified(want.output));
      // No method may accept a request stream, whatever the table says.
      EXPECT_FALSE(method->client_streaming());
      EXPECT_EQ(method->server_streaming(), want.server_streaming);
    }
  }
}

// Every request carries the envelope at 1 and every unary reply header at 1 and error at 100;
// stream items carry only what their own layout gives them.
TEST(SchemaCServices, RequestsCarryEnvelopeAndRepliesHeaderAndError) {
  // Whether a reply type must have the header at 1 and the error at 100.
  struct ItemLayout {
    bool header;
    bool error;
  };
  // Keyed by bare reply type name. For example, StreamA2aTaskResponse must have the error at 100
  // but not the header at 1. Because the expectations are compared with EXPECT_EQ, a stream item
  // that gains a header its layout marks false fails too.
  const std::map<std::string, ItemLayout> stream_items = {
      {"WatchCapabilityEventsResponse", {false, false}},
      {"McpToolStreamChunk", {true, true}},
      {"StreamA2aTaskResponse", {false, true}},
      {"FederatedInvocation", {false, false}},
  };
  for (const auto& svc : service_cases()) {
    const pb::ServiceDescriptor* service = svc.file->FindServiceByName(svc.service);
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      SCOPED_TRACE(method->full_name());
      // Streaming or not, every request needs singular field 1 named envelope of type
      // quor.v1.Envelope.
      EXPECT_TRUE(has_message_field(method->input_type(), 1, "envelope", "Envelope"));
      const pb::Descriptor* reply = method->output_type();
      // Unary replies need both fields. A streaming reply takes its layout from stream_items, and
      // one missing from that map fails the ASSERT and ends the test.
      ItemLayout want{true, true};
      if (method->server_streaming()) {
        // name() is the bare type name, matching the map's keys, where full_name() would carry the
        // package.
        auto item = stream_items.find(reply->name());
        ASSERT_NE(item, stream_items.end());
        want = item->second;
      }
      // A false expectation rules out only this exact field. For example, FederatedInvocation may
      // still use number 1 for a different field name or type and pass.
      EXPECT_EQ(has_message_field(reply, 1, "header", "ResponseHeader"), want.header);
      EXPECT_EQ(has_message_field(reply, 100, "error", "Error"), want.error);
    }
  }
}

// Descriptors report map fields as repeated too, so the test checks is_map and is_repeated
// separately: single means neither, repeated means repeated but not map, and map means both.
enum class Shape { single, repeated, map };

// For a map the type is the value's; type_name names the message type where there is one.
struct FieldCase {
  const char* message;
  // The field is looked up by this number, and the name is then checked against it.
  int number;
  const char* name;
  Type type;
  Shape shape;
  // Null for scalar fields, which skips the message-type check.
  const char* type_name;
};

// Looks up the bare name in the generated pool, which holds only the descriptor files linked into
// the test binary. It returns null when the type is absent, and every caller asserts on that.
const pb::Descriptor* find_message(const char* name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(qualified(name));
}

// For each case the field is found by number and must have the given name, sit outside any oneof,
// lack the optional keyword, and have the expected shape and type. For example,
// FederationHeartbeatResponse field 6 must be both map and repeated, with string keys, and its map
// value must be TYPE_UINT64.
TEST(SchemaCFields, TrickyFieldsHaveTheirNumbersTypesAndLabels) {
  const std::vector<FieldCase> cases = {
      {"CapabilityDescriptor", 5, "requirements", Type::TYPE_STRING, Shape::map, nullptr},
      {"CapabilityDescriptor", 10, "a2a_skill", Type::TYPE_MESSAGE, Shape::single,
       "A2aSkillSpec"},
      {"CapabilityDescriptor", 11, "mcp_tools", Type::TYPE_MESSAGE, Shape::repeated,
       "McpToolSpec"},
      {"PublishPackageResponse", 3, "descriptor_", Type::TYPE_MESSAGE, Shape::single,
       "CapabilityDescriptor"},
      {"PublishPackageResponse", 2, "ref", Type::TYPE_MESSAGE, Shape::single,
       "CapabilityPackageRef"},
      {"PublishPackageRequest", 11, "publisher_key_version", Type::TYPE_UINT32, Shape::single,
       nullptr},
      {"InstallCapabilityRequest", 4, "policy", Type::TYPE_MESSAGE, Shape::single,
       "InstallPolicy"},
      {"CreateRolloutRequest", 3, "stages", Type::TYPE_MESSAGE, Shape::repeated, "RolloutStage"},
      {"RolloutStage", 5, "max_error_rate", Type::TYPE_DOUBLE, Shape::single, nullptr},
      {"GetRolloutResponse", 3, "current_stage", Type::TYPE_MESSAGE, Shape::single,
       "RolloutStageStatus"},
      {"SignPackageResponse", 3, "signer_key_version", Type::TYPE_UINT32, Shape::single, nullptr},
      {"ListNodeCapabilitiesRequest", 3, "filter_states", Type::TYPE_INT32, Shape::repeated,
       nullptr},
      {"ListConsentsResponse", 2, "consents", Type::TYPE_MESSAGE, Shape::repeated, "Consent"},
      {"WatchCapabilityEventsResponse", 7, "detail", Type::TYPE_STRING, Shape::single, nullptr},
      {"McpToolSpec", 20, "category_kind", Type::TYPE_INT32, Shape::single, nullptr},
      {"McpToolEntry", 6, "summary", Type::TYPE_MESSAGE, Shape::single, "McpToolSpecSummary"},
      {"McpToolStreamChunk", 6, "sequence", Type::TYPE_UINT64, Shape::single, nullptr},
      {"StreamA2aTaskResponse", 1, "task_id", Type::TYPE_STRING, Shape::single, nullptr},
      {"A2aAgentEntry", 5, "device", Type::TYPE_MESSAGE, Shape::single, "DeviceMeta"},
      {"BridgeCallResponse", 20, "hook_outcome", Type::TYPE_MESSAGE, Shape::single,
       "BridgeHookOutcome"},
      {"BridgeMcpResponse", 5, "selected_node_id", Type::TYPE_STRING, Shape::single, nullptr},
      {"BridgeMcpResponse", 6, "elapsed_ms", Type::TYPE_INT64, Shape::single, nullptr},
      {"BridgeTarnwickRequest", 4, "hook_meta", Type::TYPE_STRING, Shape::map, nullptr},
      {"CallMcpToolRequest", 4, "target", Type::TYPE_MESSAGE, Shape::single, "InvocationTarget"},
      {"FederatedNodeEntry", 1, "node", Type::TYPE_MESSAGE, Shape::single, "NodeDescriptor"},
      {"FederatedAbilitySummary", 6, "state_version", Type::TYPE_UINT64, Shape::single, nullptr},
      {"FederatedAbilitySummary", 7, "mcp_tools", Type::TYPE_MESSAGE, Shape::repeated,
       "McpToolSpecSummary"},
      {"FederatedInvocation", 16, "metadata", Type::TYPE_STRING, Shape::map, nullptr},
      {"FederatedInvocation", 17, "content_envelope", Type::TYPE_MESSAGE, Shape::single,
       "ContentEnvelope"},
      {"FederatedInvocation", 18, "payload_ref", Type::TYPE_MESSAGE, Shape::single, "PayloadRef"},
      {"FederatedInvocation", 20, "target_kind", Type::TYPE_INT32, Shape::single, nullptr},
      {"JoinFederationRequest", 4, "local_nodes", Type::TYPE_MESSAGE, Shape::repeated,
       "NodeDescriptor"},
      {"JoinFederationResponse", 3, "heartbeat_interval_ms", Type::TYPE_INT32, Shape::single,
       nullptr},
      {"JoinFederationResponse", 4, "peer_nodes", Type::TYPE_MESSAGE, Shape::repeated,
       "FederatedNodeEntry"},
      {"FederationHeartbeatResponse", 3, "pending_invocations", Type::TYPE_MESSAGE,
       Shape::repeated, "FederatedInvocation"},
      {"FederationHeartbeatResponse", 5, "federation_spec_version", Type::TYPE_UINT64,
       Shape::single, nullptr},
      {"FederationHeartbeatResponse", 6, "federation_member_spec_versions", Type::TYPE_UINT64,
       Shape::map, nullptr},
      {"DispatchFederatedInvocationRequest", 14, "timeout_ms", Type::TYPE_INT64, Shape::single,
       nullptr},
      {"DispatchFederatedInvocationResponse", 8, "elapsed_ms", Type::TYPE_INT64, Shape::single,
       nullptr},
      {"FederatedInvocationResultRequest", 6, "execution_error", Type::TYPE_MESSAGE,
       Shape::single, "Error"},
      {"FederatedInvocationResultRequest", 100, "error", Type::TYPE_MESSAGE, Shape::single,
       "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.name);
    const pb::Descriptor* message = find_message(c.message);
    ASSERT_NE(message, nullptr);
    const pb::FieldDescriptor* field = message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), c.name);
    // Both checks together require plain proto3 singular or repeated presence, with no explicit
    // presence tracking.
    EXPECT_EQ(field->containing_oneof(), nullptr);
    EXPECT_FALSE(field->has_optional_keyword());
    EXPECT_EQ(field->is_map(), c.shape == Shape::map);
    EXPECT_EQ(field->is_repeated(), c.shape != Shape::single);
    // For a map field, typed is moved to the entry's value field, so the type checks apply to the
    // value rather than to the map's entry message.
    const pb::FieldDescriptor* typed = field;
    if (field->is_map()) {
      // Every map case needs string keys; the table has no column for the key type.
      EXPECT_EQ(field->message_type()->map_key()->type(), Type::TYPE_STRING);
      typed = field->message_type()->map_value();
    }
    EXPECT_EQ(typed->type(), c.type);
    // Applies only when a message type name is given, so scalar cases skip it.
    if (c.type_name != nullptr) {
      EXPECT_EQ(typed->message_type()->full_name(), qualified(c.type_name));
    }
    // Packing is required only for repeated numeric or enum fields. Maps, strings and messages are
    // not packable, so filter_states (repeated int32) must be packed while mcp_tools is not
    // checked here.
    if (field->is_repeated() && !field->is_map() && typed->is_packable()) {
      EXPECT_TRUE(field->is_packed());
    }
  }
}

// Numbers the layouts leave out must stay unused, so a sender's field there is skipped.
TEST(SchemaCFields, ReservedGapsStayUnused) {
  // Each pair lists a message and numbers that no declared field may use. FindFieldByNumber sees
  // only declared fields, so the check passes whether a number is reserved or simply absent.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"CapabilityDescriptor", {9}},
      {"McpToolSpec", {14, 15, 16, 17, 18, 19}},
      {"McpToolEntry", {1}},
      {"BridgeSabrellinResponse", {20}},
      {"FederatedInvocation", {6, 7}},
      {"DispatchFederatedInvocationResponse", {6}},
      {"FederatedInvocationResultRequest", {5}},
  };
  for (const auto& [name, numbers] : cases) {
    const pb::Descriptor* message = find_message(name);
    ASSERT_NE(message, nullptr) << name;
    for (int number : numbers) {
      // The message name and number go into the failure text because this loop sets no
      // SCOPED_TRACE.
      EXPECT_EQ(message->FindFieldByNumber(number), nullptr) << name << " field " << number;
    }
  }
}

// A full tool spec decodes as a summary only while every kept field mirrors the spec's.
TEST(SchemaCFields, ToolSummaryMirrorsTheFullSpec) {
  // Descriptors come straight from the generated classes, so no null check is made here.
  const pb::Descriptor* spec = quor::v1::McpToolSpec::descriptor();
  const pb::Descriptor* summary = quor::v1::McpToolSpecSummary::descriptor();
  // An exact count: adding a field to the summary fails here even if it mirrors the spec, and so
  // does dropping one.
  EXPECT_EQ(summary->field_count(), 9);
  for (int i = 0; i < summary->field_count(); ++i) {
    const pb::FieldDescriptor* kept = summary->field(i);
    SCOPED_TRACE(kept->name());
    // Fields are matched by name, then compared by number, type and repetition. type() compares
    // only the field kind, so two message fields of different message types still match.
    const pb::FieldDescriptor* full = spec->FindFieldByName(kept->name());
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(kept->number(), full->number());
    EXPECT_EQ(kept->type(), full->type());
    EXPECT_EQ(kept->is_repeated(), full->is_repeated());
  }
}

}  // namespace
