// The service catalog: every service's methods in order with their request and reply types and
// streaming, and the envelope, header and error every client reads first.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quor/v1/admin.pb.h"
#include "quor/v1/capability.pb.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/federation.pb.h"
#include "quor/v1/identity.pb.h"
#include "quor/v1/interop.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/policy.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "quor/v1/stream.pb.h"
#include "quor/v1/transfer.pb.h"
#include "quor/v1/voice.pb.h"
#include "schema/schema_checks.h"

namespace quor::testing::schema {
namespace {

// Short names for the three non-default shapes keep the catalog rows compact. A row with no shape
// takes MethodCase's default, unary.
constexpr Shape server_stream = Shape::server_stream;
constexpr Shape client_stream = Shape::client_stream;
constexpr Shape bidi = Shape::bidi;

// Built once as a function-local static. Method lists follow declaration order in each proto. Some
// methods share a request type: CallMCPTool and CallMCPToolStream both take CallMcpToolRequest,
// and SendA2ATask and StreamA2ATask both take SendA2aTaskRequest. The envelope test therefore
// checks each of those request types twice.
const std::vector<ServiceCase>& catalog() {
  static const std::vector<ServiceCase> services = {
      {quor::v1::InvokeRequest::descriptor()->file(),
       "Invocation",
       {
           {"Invoke", "InvokeRequest", "InvokeResponse"},
           {"InvokeFanOut", "InvokeFanOutRequest", "InvokeFanOutResponse"},
           {"GetInvocation", "GetInvocationRequest", "GetInvocationResponse"},
           {"CancelInvocation", "CancelInvocationRequest", "CancelInvocationResponse"},
           {"ReplayResult", "ReplayResultRequest", "ReplayResultResponse"},
           {"QueryInvocations", "QueryInvocationsRequest", "QueryInvocationsResponse"},
           {"InvokeAsync", "InvokeAsyncRequest", "InvokeAsyncResponse"},
           {"WatchInvocation", "WatchInvocationRequest", "WatchInvocationResponse", server_stream},
           {"InvokeServerStream", "InvokeServerStreamRequest", "InvokeServerStreamResponse",
            server_stream},
           {"InvokeBatch", "InvokeBatchRequest", "InvokeBatchResponse"},
           {"InvokeBatchAsync", "InvokeBatchAsyncRequest", "InvokeBatchAsyncResponse"},
       }},
      {quor::v1::PolicyEvaluateRequest::descriptor()->file(),
       "Policy",
       {
           {"Evaluate", "PolicyEvaluateRequest", "PolicyEvaluateResponse"},
           {"Simulate", "PolicySimulateRequest", "PolicySimulateResponse"},
           {"CreatePolicy", "CreatePolicyRequest", "CreatePolicyResponse"},
           {"UpdatePolicy", "UpdatePolicyRequest", "UpdatePolicyResponse"},
           {"GetPolicy", "GetPolicyRequest", "GetPolicyResponse"},
           {"ListPolicies", "ListPoliciesRequest", "ListPoliciesResponse"},
           {"CreateOverride", "CreateOverrideRequest", "CreateOverrideResponse"},
           {"RevokeOverride", "RevokeOverrideRequest", "RevokeOverrideResponse"},
           {"GetDecision", "GetDecisionRequest", "GetDecisionResponse"},
       }},
      {quor::v1::CreateMissionRequest::descriptor()->file(),
       "MissionControl",
       {
           {"CreateMission", "CreateMissionRequest", "CreateMissionResponse"},
           {"DispatchMission", "DispatchMissionRequest", "DispatchMissionResponse"},
           {"CancelMission", "CancelMissionRequest", "CancelMissionResponse"},
           {"AbortMission", "AbortMissionRequest", "AbortMissionResponse"},
           {"RetryStep", "RetryStepRequest", "RetryStepResponse"},
           {"SkipStep", "SkipStepRequest", "SkipStepResponse"},
           {"RollbackMission", "RollbackMissionRequest", "RollbackMissionResponse"},
           {"GetMission", "GetMissionRequest", "GetMissionResponse"},
           {"GetMissionTimeline", "GetMissionTimelineRequest", "GetMissionTimelineResponse"},
           {"GetMissionTelemetry", "GetMissionTelemetryRequest", "GetMissionTelemetryResponse"},
           {"ListMissions", "ListMissionsRequest", "ListMissionsResponse"},
           {"WatchMission", "WatchMissionRequest", "WatchMissionResponse", server_stream},
       }},
      {quor::v1::FailoverRequest::descriptor()->file(),
       "Admin",
       {
           {"Failover", "FailoverRequest", "FailoverResponse"},
           {"Snapshot", "SnapshotRequest", "SnapshotResponse"},
           {"Recover", "RecoverRequest", "RecoverResponse"},
           {"GetComponentStatus", "GetComponentStatusRequest", "GetComponentStatusResponse"},
           {"ReloadLimits", "ReloadLimitsRequest", "ReloadLimitsResponse"},
           {"ReloadBootstrapConfig", "ReloadBootstrapConfigRequest",
            "ReloadBootstrapConfigResponse"},
       }},
      {quor::v1::RegisterNodeRequest::descriptor()->file(),
       "ControlPlane",
       {
           {"RegisterNode", "RegisterNodeRequest", "RegisterNodeResponse"},
           {"Heartbeat", "HeartbeatRequest", "HeartbeatResponse"},
           {"DrainNode", "DrainNodeRequest", "DrainNodeResponse"},
           {"UndrainNode", "UndrainNodeRequest", "UndrainNodeResponse"},
           {"QuarantineNode", "QuarantineNodeRequest", "QuarantineNodeResponse"},
           {"DeregisterNode", "DeregisterNodeRequest", "DeregisterNodeResponse"},
           {"GetNodeTrust", "GetNodeTrustRequest", "GetNodeTrustResponse"},
           {"SetNodeTrust", "SetNodeTrustRequest", "SetNodeTrustResponse"},
           {"ListNodes", "ListNodesRequest", "ListNodesResponse"},
           {"GetNode", "GetNodeRequest", "GetNodeResponse"},
           {"ResolveNode", "ResolveNodeRequest", "ResolveNodeResponse"},
           {"GetDeviceOverview", "GetDeviceOverviewRequest", "GetDeviceOverviewResponse"},
           {"ListDeviceOverviews", "ListDeviceOverviewsRequest", "ListDeviceOverviewsResponse"},
           {"WatchMembership", "WatchMembershipRequest", "WatchMembershipResponse", server_stream},
       }},
      {quor::v1::RotateNodeKeyRequest::descriptor()->file(),
       "Identity",
       {
           {"RotateNodeKey", "RotateNodeKeyRequest", "RotateNodeKeyResponse"},
           {"RevokeNodeKey", "RevokeNodeKeyRequest", "RevokeNodeKeyResponse"},
           {"GetTrustRoot", "GetTrustRootRequest", "GetTrustRootResponse"},
           {"RotateTrustRoot", "RotateTrustRootRequest", "RotateTrustRootResponse"},
           {"VerifySignature", "VerifySignatureRequest", "VerifySignatureResponse"},
           {"ListNodeKeys", "ListNodeKeysRequest", "ListNodeKeysResponse"},
           {"IssueToken", "IssueTokenRequest", "IssueTokenResponse"},
           {"RotateToken", "RotateTokenRequest", "RotateTokenResponse"},
           {"RevokeToken", "RevokeTokenRequest", "RevokeTokenResponse"},
           {"WhoAmI", "WhoAmIRequest", "WhoAmIResponse"},
           {"CreateTenant", "CreateTenantRequest", "CreateTenantResponse"},
           {"GetTenant", "GetTenantRequest", "GetTenantResponse"},
           {"UpdateTenant", "UpdateTenantRequest", "UpdateTenantResponse"},
           {"NegotiateSessionKey", "NegotiateSessionKeyRequest", "NegotiateSessionKeyResponse"},
           {"GetSessionKey", "GetSessionKeyRequest", "GetSessionKeyResponse"},
       }},
      {quor::v1::HealthRequest::descriptor()->file(),
       "Observe",
       {
           {"Health", "HealthRequest", "HealthResponse"},
           {"GetNetworkHealth", "GetNetworkHealthRequest", "GetNetworkHealthResponse"},
           {"QueryAuditLog", "QueryAuditLogRequest", "QueryAuditLogResponse"},
           {"WatchEvents", "WatchEventsRequest", "WatchEventsResponse", server_stream},
           {"GetSLOStatus", "GetSloStatusRequest", "GetSloStatusResponse"},
           {"GetBurnRate", "GetBurnRateRequest", "GetBurnRateResponse"},
       }},
      {quor::v1::GetWorldSnapshotRequest::descriptor()->file(),
       "StateSync",
       {
           {"GetWorldSnapshot", "GetWorldSnapshotRequest", "GetWorldSnapshotResponse"},
           {"WatchStateChanges", "WatchStateChangesRequest", "WatchStateChangesResponse",
            server_stream},
           {"GetNodeInventory", "GetNodeInventoryRequest", "GetNodeInventoryResponse"},
           {"GetCapabilityInventory", "GetCapabilityInventoryRequest",
            "GetCapabilityInventoryResponse"},
           {"GetExecutionHistory", "GetExecutionHistoryRequest", "GetExecutionHistoryResponse"},
       }},
      {quor::v1::PublishPackageRequest::descriptor()->file(),
       "CapabilityLifecycle",
       {
           {"PublishPackage", "PublishPackageRequest", "PublishPackageResponse"},
           {"GetPackage", "GetPackageRequest", "GetPackageResponse"},
           {"DeprecatePackage", "DeprecatePackageRequest", "DeprecatePackageResponse"},
           {"SignPackage", "SignPackageRequest", "SignPackageResponse"},
           {"PromotePackage", "PromotePackageRequest", "PromotePackageResponse"},
           {"CreateRollout", "CreateRolloutRequest", "CreateRolloutResponse"},
           {"GetRollout", "GetRolloutRequest", "GetRolloutResponse"},
           {"PauseRollout", "PauseRolloutRequest", "PauseRolloutResponse"},
           {"ResumeRollout", "ResumeRolloutRequest", "ResumeRolloutResponse"},
           {"AbortRollout", "AbortRolloutRequest", "AbortRolloutResponse"},
           {"InstallCapability", "InstallCapabilityRequest", "InstallCapabilityResponse"},
           {"ActivateCapability", "ActivateCapabilityRequest", "ActivateCapabilityResponse"},
           {"DeactivateCapability", "DeactivateCapabilityRequest", "DeactivateCapabilityResponse"},
           {"RollbackCapability", "RollbackCapabilityRequest", "RollbackCapabilityResponse"},
           {"RevokeCapability", "RevokeCapabilityRequest", "RevokeCapabilityResponse"},
           {"UninstallCapability", "UninstallCapabilityRequest", "UninstallCapabilityResponse"},
           {"ListNodeCapabilities", "ListNodeCapabilitiesRequest", "ListNodeCapabilitiesResponse"},
           {"QueryCapabilities", "QueryCapabilitiesRequest", "QueryCapabilitiesResponse"},
           {"ResolveCapability", "ResolveCapabilityRequest", "ResolveCapabilityResponse"},
           {"GrantConsent", "GrantConsentRequest", "GrantConsentResponse"},
           {"RevokeConsent", "RevokeConsentRequest", "RevokeConsentResponse"},
           {"ListConsents", "ListConsentsRequest", "ListConsentsResponse"},
           {"WatchCapabilityEvents", "WatchCapabilityEventsRequest",
            "WatchCapabilityEventsResponse", server_stream},
       }},
      {quor::v1::ListMcpToolsRequest::descriptor()->file(),
       "Interop",
       {
           {"ListMCPTools", "ListMcpToolsRequest", "ListMcpToolsResponse"},
           {"GetMCPToolDetail", "GetMcpToolDetailRequest", "GetMcpToolDetailResponse"},
           {"CallMCPTool", "CallMcpToolRequest", "CallMcpToolResponse"},
           {"CallMCPToolStream", "CallMcpToolRequest", "McpToolStreamChunk", server_stream},
           {"GetA2AAgentCard", "GetA2aAgentCardRequest", "GetA2aAgentCardResponse"},
           {"ListA2AAgents", "ListA2aAgentsRequest", "ListA2aAgentsResponse"},
           {"SendA2ATask", "SendA2aTaskRequest", "SendA2aTaskResponse"},
           {"StreamA2ATask", "SendA2aTaskRequest", "StreamA2aTaskResponse", server_stream},
           {"BridgeCall", "BridgeCallRequest", "BridgeCallResponse"},
           {"BridgeMCP", "BridgeMcpRequest", "BridgeMcpResponse"},
           {"BridgeA2A", "BridgeA2aRequest", "BridgeA2aResponse"},
           {"BridgeSabrellin", "BridgeSabrellinRequest", "BridgeSabrellinResponse"},
           {"BridgeTarnwick", "BridgeTarnwickRequest", "BridgeTarnwickResponse"},
       }},
      {quor::v1::JoinFederationRequest::descriptor()->file(),
       "Federation",
       {
           {"JoinFederation", "JoinFederationRequest", "JoinFederationResponse"},
           {"LeaveFederation", "LeaveFederationRequest", "LeaveFederationResponse"},
           {"FederationHeartbeat", "FederationHeartbeatRequest", "FederationHeartbeatResponse"},
           {"DispatchFederatedInvocation", "DispatchFederatedInvocationRequest",
            "DispatchFederatedInvocationResponse"},
           {"WatchFederatedInvocations", "WatchFederatedInvocationsRequest", "FederatedInvocation",
            server_stream},
           {"ReportInvocationResult", "FederatedInvocationResultRequest",
            "FederatedInvocationResultResponse"},
           {"ListFederatedNodes", "ListFederatedNodesRequest", "ListFederatedNodesResponse"},
       }},
      {quor::v1::StreamFrame::descriptor()->file(),
       "Stream",
       {
           {"OpenStream", "StreamFrame", "StreamFrame", bidi},
           {"GetStreamStatus", "GetStreamStatusRequest", "GetStreamStatusResponse"},
           {"CancelStream", "CancelStreamRequest", "CancelStreamResponse"},
           {"ListStreams", "ListStreamsRequest", "ListStreamsResponse"},
           {"GrantCredit", "GrantCreditRequest", "GrantCreditResponse"},
           {"WatchStreamEvents", "WatchStreamEventsRequest", "WatchStreamEventsResponse",
            server_stream},
           {"ResumeStream", "ResumeStreamRequest", "StreamFrame", server_stream},
       }},
      {quor::v1::UploadPayloadRequest::descriptor()->file(),
       "PayloadTransfer",
       {
           {"UploadPayload", "UploadPayloadRequest", "UploadPayloadResponse", client_stream},
           {"DownloadPayload", "DownloadPayloadRequest", "DownloadPayloadResponse", server_stream},
           {"GetPayloadMeta", "GetPayloadMetaRequest", "GetPayloadMetaResponse"},
           {"DeletePayload", "DeletePayloadRequest", "DeletePayloadResponse"},
       }},
      {quor::v1::VoiceCallView::descriptor()->file(),
       "Voice",
       {
           {"CreateCall", "CreateCallRequest", "CreateCallResponse"},
           {"GetCall", "GetCallRequest", "GetCallResponse"},
           {"ListCalls", "ListCallsRequest", "ListCallsResponse"},
           {"JoinCall", "JoinCallRequest", "JoinCallResponse"},
           {"LeaveCall", "LeaveCallRequest", "LeaveCallResponse"},
           {"UpdateMediaPath", "UpdateMediaPathRequest", "UpdateMediaPathResponse"},
           {"ReportCallMetrics", "ReportCallMetricsRequest", "ReportCallMetricsResponse"},
           {"EndCall", "EndCallRequest", "EndCallResponse"},
           {"WatchCallEvents", "WatchCallEventsRequest", "CallEvent", server_stream},
           {"CreateTransportSession", "CreateTransportSessionRequest",
            "CreateTransportSessionResponse"},
           {"GetTransportSession", "GetTransportSessionRequest", "GetTransportSessionResponse"},
           {"SetTransportDescription", "SetTransportDescriptionRequest",
            "SetTransportDescriptionResponse"},
           {"AddTransportCandidate", "AddTransportCandidateRequest",
            "AddTransportCandidateResponse"},
           {"RefreshTransportLease", "RefreshTransportLeaseRequest",
            "RefreshTransportLeaseResponse"},
           {"EndTransportSession", "EndTransportSessionRequest", "EndTransportSessionResponse"},
           {"WatchTransportEvents", "WatchTransportEventsRequest", "VoiceTransportEvent",
            server_stream},
       }},
  };
  return services;
}

// bidi counts as both client and server streaming, so OpenStream expects both descriptor flags
// set.
bool client_streams(Shape shape) { return shape == Shape::client_stream || shape == Shape::bidi; }
// For example, WatchMission is server_stream, so it expects server_streaming true and
// client_streaming false.
bool server_streams(Shape shape) { return shape == Shape::server_stream || shape == Shape::bidi; }

// For each service, compares its file descriptor by address against the one taken from a generated
// class, then the method count, then each method's name, full request and reply names and
// streaming flags. Both descriptors come from the generated pool. The count is asserted so the
// index into expected.methods stays in range.
TEST(SchemaServices, MethodsFollowTheCatalogInOrder) {
  for (const ServiceCase& expected : catalog()) {
    SCOPED_TRACE(expected.name);
    // A null here means the name is wrong or the service's file is not in the generated pool.
    const pb::ServiceDescriptor* service = find_service(expected.name);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file(), expected.file);
    ASSERT_EQ(service->method_count(), static_cast<int>(expected.methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      // The cast only matches the vector's index type. The ASSERT on the count above keeps i below
      // its size.
      const MethodCase& want = expected.methods[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(method->name(), want.name);
      EXPECT_EQ(method->input_type()->full_name(), qualified(want.request));
      EXPECT_EQ(method->output_type()->full_name(), qualified(want.reply));
      EXPECT_EQ(method->client_streaming(), client_streams(want.shape));
      EXPECT_EQ(method->server_streaming(), server_streams(want.shape));
    }
  }
}

// Where a reply keeps its header and error: header at 1 or none, error at `error_number` or none
// (0). A reply that drops or misnumbers one breaks every client that reads only those two.
struct ReplyLayout {
  // Whether the reply must have a ResponseHeader at field 1, or no field named header at all.
  bool header;
  // The number the Error field must carry, or 0 when no field named error may exist.
  int error_number;
};

// Checks both fields by name, then keeps number 100 free unless the error belongs there. For
// WatchInvocationResponse, {false, 10} means no header, a singular Error at 10, and no field of
// any name at 100.
void expect_reply_layout(const pb::Descriptor* reply, ReplyLayout want) {
  SCOPED_TRACE(reply->name());
  if (want.header) {
    expect_field(reply, "header", "1 ResponseHeader");
  } else {
    EXPECT_EQ(reply->FindFieldByName("header"), nullptr);
  }
  if (want.error_number != 0) {
    expect_field(reply, "error", std::to_string(want.error_number) + " Error");
  } else {
    EXPECT_EQ(reply->FindFieldByName("error"), nullptr);
  }
  // This catches a differently named field left at 100 in a reply whose error sits elsewhere or is
  // absent.
  if (want.error_number != 100) {
    EXPECT_EQ(reply->FindFieldByNumber(100), nullptr);
  }
}

// Every request carries the envelope at 1, except a client stream's messages, which carry it in
// their opening body, and Health's empty request. Unary replies carry header 1 and error 100 and
// stream items neither, except the replies listed here.
TEST(SchemaServices, RequestsCarryEnvelopeAndRepliesHeaderAndError) {
  // Keyed by reply message name rather than by method, so one entry covers every method returning
  // that reply.
  const std::map<std::string, ReplyLayout> reply_exceptions = {
      {"HealthResponse", {false, 0}},               // a bare status
      {"WatchInvocationResponse", {false, 10}},     // the event's own error
      {"StreamA2aTaskResponse", {false, 100}},      // a stream item that still reports errors
      {"InvokeServerStreamResponse", {true, 100}},  // stream chunks laid out like unary replies
      {"McpToolStreamChunk", {true, 100}},
      {"DownloadPayloadResponse", {true, 100}},
  };
  // Collects the exceptions that matched a catalog reply, so an entry that never matched shows up
  // in the final size check.
  std::set<std::string> excepted;
  for (const ServiceCase& service : catalog()) {
    for (const MethodCase& method : service.methods) {
      // Labels failures with Service.Method, because request and reply names alone can repeat
      // across methods.
      SCOPED_TRACE(std::string(service.name) + "." + method.name);
      const pb::Descriptor* request = find_message(method.request);
      const pb::Descriptor* reply = find_message(method.reply);
      ASSERT_NE(request, nullptr);
      ASSERT_NE(reply, nullptr);
      // Client-stream and bidi requests, here UploadPayloadRequest and StreamFrame, must have no
      // envelope field, and so must HealthRequest. Every other request, including a server
      // stream's single request, needs a singular Envelope at 1.
      if (client_streams(method.shape) || request->name() == "HealthRequest") {
        EXPECT_EQ(request->FindFieldByName("envelope"), nullptr);
      } else {
        expect_field(request, "envelope", "1 Envelope");
      }
      // An exception overrides the shape rule. DownloadPayloadResponse, for example, is server
      // streamed yet must carry header 1 and error 100.
      auto exception = reply_exceptions.find(reply->name());
      if (exception != reply_exceptions.end()) {
        excepted.insert(exception->first);
        expect_reply_layout(reply, exception->second);
      } else if (server_streams(method.shape)) {
        expect_reply_layout(reply, {false, 0});
      } else {
        // Unary and client-stream calls return one reply, which needs header 1 and error 100.
        // UploadPayloadResponse is the client-stream case.
        expect_reply_layout(reply, {true, 100});
      }
    }
  }
  // The map holds six names, so all six must have matched some method's reply. Because the set
  // ignores repeats, a reply shared by several methods still counts once.
  EXPECT_EQ(excepted.size(), reply_exceptions.size()) << "an exception names no catalog reply";
}

}  // namespace
}  // namespace quor::testing::schema
