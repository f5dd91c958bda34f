/*
 * Holds the bridge's message codec and its method table. decode_reply checks reply bytes with the
 * shared wire checker and renders any refusal as text. encode_request serializes a request.
 * rpc_map lists each method path the bridge calls with its call shape and its request and reply
 * descriptors, and find_rpc looks up a path in that table.
 */
#include "infra/codec.h"

#include "quor/v1/capability.pb.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/interop.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/transfer.pb.h"
#include "quor/v1/voice.pb.h"
#include "wire/wire_check.h"

namespace quor::sdk {
namespace {

// The runtime's checker names a field called `type` the way its server stubs do; the bridge's
// texts use the schema's own field names.
std::string client_field_name(const std::string& name) { return name == "r#type" ? "type" : name; }

// The descriptors come from the message types themselves, so each table row cannot pair a path
// with a descriptor taken from some other type.
template <class Request, class Reply>
RpcEntry entry(std::string_view path, CallShape shape) {
  return RpcEntry{path, shape, Request::descriptor(), Reply::descriptor()};
}

}  // namespace

// When the check fails, `out` is cleared so that no partly decoded fields reach the caller. Field
// names in the error path are renamed before rendering, so a field reported as "r#type" appears as
// "type" in the failure text.
std::optional<std::string> decode_reply(std::string_view bytes, google::protobuf::Message& out) {
  wire::DecodeError error;
  if (wire::decode_checked(bytes, out, &error)) return std::nullopt;
  out.Clear();
  for (auto& [message, field] : error.path) field = client_field_name(field);
  return wire::decode_status_message(error);
}

// Serialization goes through the protobuf message's own serializer, and its boolean result is not
// checked.
std::string encode_request(const google::protobuf::Message& request) {
  std::string out;
  request.SerializeToString(&out);
  return out;
}

const std::vector<RpcEntry>& rpc_map() {
  namespace v1 = quor::v1;
  using S = CallShape;
  // The function-local static is built once, on first use, with thread-safe initialization. Each
  // path is a view of a string literal, so it stays valid for the whole program. The same request
  // type can appear under more than one path, for example a unary call and a server-stream call,
  // so the path is the key.
  static const std::vector<RpcEntry> map = {
      entry<v1::PublishPackageRequest, v1::PublishPackageResponse>(
          "/quor.v1.CapabilityLifecycle/PublishPackage", S::unary),
      entry<v1::GetPackageRequest, v1::GetPackageResponse>(
          "/quor.v1.CapabilityLifecycle/GetPackage", S::unary),
      entry<v1::InstallCapabilityRequest, v1::InstallCapabilityResponse>(
          "/quor.v1.CapabilityLifecycle/InstallCapability", S::unary),
      entry<v1::ActivateCapabilityRequest, v1::ActivateCapabilityResponse>(
          "/quor.v1.CapabilityLifecycle/ActivateCapability", S::unary),
      entry<v1::DeactivateCapabilityRequest, v1::DeactivateCapabilityResponse>(
          "/quor.v1.CapabilityLifecycle/DeactivateCapability", S::unary),
      entry<v1::UninstallCapabilityRequest, v1::UninstallCapabilityResponse>(
          "/quor.v1.CapabilityLifecycle/UninstallCapability", S::unary),
      entry<v1::UploadPayloadRequest, v1::UploadPayloadResponse>(
          "/quor.v1.PayloadTransfer/UploadPayload", S::client_stream),
      entry<v1::GetPayloadMetaRequest, v1::GetPayloadMetaResponse>(
          "/quor.v1.PayloadTransfer/GetPayloadMeta", S::unary),
      entry<v1::RegisterNodeRequest, v1::RegisterNodeResponse>("/quor.v1.ControlPlane/RegisterNode",
                                                               S::unary),
      entry<v1::HeartbeatRequest, v1::HeartbeatResponse>("/quor.v1.ControlPlane/Heartbeat",
                                                         S::unary),
      entry<v1::DrainNodeRequest, v1::DrainNodeResponse>("/quor.v1.ControlPlane/DrainNode",
                                                         S::unary),
      entry<v1::DeregisterNodeRequest, v1::DeregisterNodeResponse>(
          "/quor.v1.ControlPlane/DeregisterNode", S::unary),
      entry<v1::ListNodesRequest, v1::ListNodesResponse>("/quor.v1.ControlPlane/ListNodes",
                                                         S::unary),
      entry<v1::ListMcpToolsRequest, v1::ListMcpToolsResponse>("/quor.v1.Interop/ListMCPTools",
                                                               S::unary),
      entry<v1::CallMcpToolRequest, v1::CallMcpToolResponse>("/quor.v1.Interop/CallMCPTool",
                                                             S::unary),
      entry<v1::CallMcpToolRequest, v1::McpToolStreamChunk>("/quor.v1.Interop/CallMCPToolStream",
                                                            S::server_stream),
      entry<v1::ListA2aAgentsRequest, v1::ListA2aAgentsResponse>("/quor.v1.Interop/ListA2AAgents",
                                                                 S::unary),
      entry<v1::GetA2aAgentCardRequest, v1::GetA2aAgentCardResponse>(
          "/quor.v1.Interop/GetA2AAgentCard", S::unary),
      entry<v1::SendA2aTaskRequest, v1::SendA2aTaskResponse>("/quor.v1.Interop/SendA2ATask",
                                                             S::unary),
      entry<v1::CreateCallRequest, v1::CreateCallResponse>("/quor.v1.Voice/CreateCall", S::unary),
      entry<v1::GetCallRequest, v1::GetCallResponse>("/quor.v1.Voice/GetCall", S::unary),
      entry<v1::JoinCallRequest, v1::JoinCallResponse>("/quor.v1.Voice/JoinCall", S::unary),
      entry<v1::LeaveCallRequest, v1::LeaveCallResponse>("/quor.v1.Voice/LeaveCall", S::unary),
      entry<v1::UpdateMediaPathRequest, v1::UpdateMediaPathResponse>(
          "/quor.v1.Voice/UpdateMediaPath", S::unary),
      entry<v1::ReportCallMetricsRequest, v1::ReportCallMetricsResponse>(
          "/quor.v1.Voice/ReportCallMetrics", S::unary),
      entry<v1::EndCallRequest, v1::EndCallResponse>("/quor.v1.Voice/EndCall", S::unary),
      entry<v1::WatchCallEventsRequest, v1::CallEvent>("/quor.v1.Voice/WatchCallEvents",
                                                       S::server_stream),
      entry<v1::CreateTransportSessionRequest, v1::CreateTransportSessionResponse>(
          "/quor.v1.Voice/CreateTransportSession", S::unary),
      entry<v1::GetTransportSessionRequest, v1::GetTransportSessionResponse>(
          "/quor.v1.Voice/GetTransportSession", S::unary),
      entry<v1::SetTransportDescriptionRequest, v1::SetTransportDescriptionResponse>(
          "/quor.v1.Voice/SetTransportDescription", S::unary),
      entry<v1::AddTransportCandidateRequest, v1::AddTransportCandidateResponse>(
          "/quor.v1.Voice/AddTransportCandidate", S::unary),
      entry<v1::RefreshTransportLeaseRequest, v1::RefreshTransportLeaseResponse>(
          "/quor.v1.Voice/RefreshTransportLease", S::unary),
      entry<v1::EndTransportSessionRequest, v1::EndTransportSessionResponse>(
          "/quor.v1.Voice/EndTransportSession", S::unary),
      entry<v1::WatchTransportEventsRequest, v1::VoiceTransportEvent>(
          "/quor.v1.Voice/WatchTransportEvents", S::server_stream),
      entry<v1::InvokeRequest, v1::InvokeResponse>("/quor.v1.Invocation/Invoke", S::unary),
  };
  return map;
}

// A linear scan with exact, case-sensitive matching that returns the first match. An unknown path
// gives nullptr, and a returned pointer stays valid because the table is static.
const RpcEntry* find_rpc(std::string_view path) {
  for (const auto& rpc : rpc_map()) {
    if (rpc.path == path) return &rpc;
  }
  return nullptr;
}

}  // namespace quor::sdk
