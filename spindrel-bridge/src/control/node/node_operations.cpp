/*
 * Turns request records into ControlPlane node requests and their replies into JSON answers. Each
 * operation first checks its required texts, then builds one request message and hands it to
 * gated_sdk_call, which calls the method under the session's gate and passes the reply to a lambda
 * that builds the answer; "ok": true is added by that frame. Drain and deregister share
 * node_with_reason and differ only in method, default reason and reply fields. The view helpers
 * turn protobuf maps, directives, circuit statuses and node descriptors into JSON objects with
 * fixed key names.
 */
#include "control/node/node_operations.h"

#include <utility>

#include "control/sdk_operation.h"
#include "quor/v1/control.pb.h"

namespace quor::bridge::node {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// Each entry gives the call context's label, the method path called, and the name used in "sdk
// <name> failed: <text>" errors.
constexpr SdkMethod kRegisterNode{"sdk-register-node", "/quor.v1.ControlPlane/RegisterNode",
                                  "register_node"};
constexpr SdkMethod kHeartbeat{"sdk-heartbeat", "/quor.v1.ControlPlane/Heartbeat", "heartbeat"};
constexpr SdkMethod kDrainNode{"sdk-drain-node", "/quor.v1.ControlPlane/DrainNode", "drain_node"};
constexpr SdkMethod kDeregisterNode{"sdk-deregister-node", "/quor.v1.ControlPlane/DeregisterNode",
                                    "deregister_node"};
constexpr SdkMethod kListNodes{"sdk-list-nodes", "/quor.v1.ControlPlane/ListNodes", "list_nodes"};

// Registered nodes sign with key version 1 until they rotate.
constexpr std::uint32_t kFirstKeyVersion = 1;

// An empty map gives {} rather than null, so "labels" and "params" are JSON objects in every view.
json text_map(const google::protobuf::Map<std::string, std::string>& map) {
  json out = json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

json directive_json(const v1::NodeDirective& directive) {
  return {{"directive_id", directive.directive_id()},
          {"directive_type", directive.directive_type()},
          {"params", text_map(directive.params())}};
}

json circuit_json(const v1::CircuitBreakerStatus& circuit) {
  return {{"failure_count", circuit.failure_count()},
          {"last_failure_unix_ms", circuit.last_failure_unix_ms()},
          {"scope", circuit.scope()},
          {"state", circuit.state()},
          {"state_changed_at_unix_ms", circuit.state_changed_at_unix_ms()},
          {"success_count", circuit.success_count()}};
}

// The per-node view list_nodes builds for each descriptor; labels go through text_map.
json node_view_json(const v1::NodeDescriptor& node) {
  return {{"device_group", node.device_group()}, {"display_name", node.display_name()},
          {"labels", text_map(node.labels())},   {"last_seen_unix_ms", node.last_seen_unix_ms()},
          {"node_id", node.node_id()},           {"online", node.online()},
          {"owner_id", node.owner_id()},         {"state", node.state()},
          {"tenant_id", node.tenant_id()},       {"trust_level", node.trust_level()}};
}

// Drain and deregister: a node and a reason, the reason's default naming the SDK's action.
template <class Reply, class Request, class Answer>
OperationResult node_with_reason(const records::Record& request, const BridgeSession& session,
                                 const SdkMethod& method, std::string_view default_reason,
                                 Answer answer) {
  // Both are required; the tenant goes only to the call context, while the node id goes into the
  // message.
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return failed(ids);
  // Copied out because the reply lambda echoes it in the answer.
  std::string node_id = ids.value()[1];
  // A blank or absent reason falls back to the method's default, e.g. "sdk: drain_device" for
  // drain_node.
  std::string reason = optional_trimmed(request, "reason").value_or(std::string(default_reason));
  Request message;
  message.set_node_id(node_id);
  message.set_reason(reason);
  // The lambda runs inside this call, so its by-reference captures stay valid; node_id and reason
  // are written after answer's fields and replace any keys of the same name.
  return gated_sdk_call<Reply>(session, method, ids.value()[0], std::move(message),
                               [&](const Reply& reply) -> OperationResult {
                                 json out = answer(reply);
                                 out["node_id"] = node_id;
                                 out["reason"] = reason;
                                 return out;
                               });
}

}  // namespace

OperationResult register_node(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return failed(ids);
  std::string node_id = ids.value()[1];
  // A blank or absent display name falls back to the node id, and the answer echoes whichever was
  // sent.
  std::string display_name = optional_trimmed(request, "display_name").value_or(node_id);
  v1::RegisterNodeRequest message;
  message.set_node_id(node_id);
  message.set_display_name(display_name);
  // Every registration asks for key version 1.
  message.set_key_version(kFirstKeyVersion);
  return gated_sdk_call<v1::RegisterNodeResponse>(
      session, kRegisterNode, ids.value()[0], std::move(message),
      [&](const v1::RegisterNodeResponse& reply) -> OperationResult {
        return json{{"assigned_state", reply.assigned_state()},
                    {"assigned_trust", reply.assigned_trust()},
                    {"display_name", display_name},
                    {"heartbeat_interval_ms", reply.heartbeat_interval_ms()},
                    {"node_id", node_id}};
      });
}

OperationResult heartbeat(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return failed(ids);
  std::string node_id = ids.value()[1];
  v1::HeartbeatRequest message;
  message.set_node_id(node_id);
  return gated_sdk_call<v1::HeartbeatResponse>(
      session, kHeartbeat, ids.value()[0], std::move(message),
      [&](const v1::HeartbeatResponse& reply) -> OperationResult {
        // Both arrays stay empty, not null, when the reply carries no directives or no open
        // circuits.
        json directives = json::array();
        for (const auto& directive : reply.directives()) {
          directives.push_back(directive_json(directive));
        }
        json circuits = json::array();
        for (const auto& circuit : reply.open_circuits()) circuits.push_back(circuit_json(circuit));
        return json{{"current_state", reply.current_state()},
                    {"current_trust", reply.current_trust()},
                    {"directives", std::move(directives)},
                    {"key_rotation_required", reply.key_rotation_required()},
                    {"node_id", node_id},
                    {"open_circuits", std::move(circuits)}};
      });
}

OperationResult drain_node(const records::Record& request, const BridgeSession& session) {
  return node_with_reason<v1::DrainNodeResponse, v1::DrainNodeRequest>(
      request, session, kDrainNode, "sdk: drain_device", [](const v1::DrainNodeResponse& reply) {
        return json{{"current_state", reply.current_state()},
                    {"in_flight_count", reply.in_flight_count()}};
      });
}

// The deregister reply adds no fields, so the answer is just node_id, reason and "ok": true.
OperationResult deregister_node(const records::Record& request, const BridgeSession& session) {
  return node_with_reason<v1::DeregisterNodeResponse, v1::DeregisterNodeRequest>(
      request, session, kDeregisterNode, "sdk: disconnect_device",
      [](const v1::DeregisterNodeResponse&) { return json::object(); });
}

OperationResult list_nodes(const records::Record& request, const BridgeSession& session) {
  auto tenant = required_text(request, "tenant_id");
  if (!tenant.ok()) return failed(tenant);
  v1::ListNodesRequest message;
  // An absent or blank owner is sent as an empty owner_id.
  message.set_owner_id(optional_trimmed(request, "owner_id").value_or(""));
  return gated_sdk_call<v1::ListNodesResponse>(
      session, kListNodes, tenant.value(), std::move(message),
      [](const v1::ListNodesResponse& reply) -> OperationResult {
        json nodes = json::array();
        for (const auto& node : reply.nodes()) nodes.push_back(node_view_json(node));
        // count is the length of the nodes array just built.
        return json{{"count", nodes.size()}, {"nodes", std::move(nodes)}};
      });
}

}  // namespace quor::bridge::node
