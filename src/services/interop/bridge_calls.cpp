// The protocol bridge calls: a call framed in an outside agent protocol is checked against the
// caller's tenant and the node registry and acknowledged. Nothing is executed, forwarded, stored
// or audited, and the decision id is not kept.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/ids.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/interop/bridge_payload.h"
#include "services/interop/interop.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

using Json = nlohmann::json;
using Metadata = google::protobuf::Map<std::string, std::string>;

// The values match the wire protocol numbers 1 to 4; 0 and any other number mean no protocol was
// given.
enum class Protocol { unspecified = 0, mcp = 1, a2a = 2, sabrellin = 3, tarnwick = 4 };

// Holds a protocol's label, used in error text, and its record shape: a payload type name and the
// names of the fields read from the JSON payload.
struct ProtocolInfo {
  std::string_view label;
  BridgeRecordShape shape;
};

// Unspecified falls through to the MCP entry, but bridge_dispatch rejects unspecified before
// asking, so only the four real protocols reach this.
const ProtocolInfo& protocol_info(Protocol protocol) {
  static const ProtocolInfo kMcp{"mcp", {"BridgeMcpPayload", {"tool_name"}}};
  static const ProtocolInfo kA2a{"a2a",
                                 {"BridgeA2aPayload", {"source_agent_id", "target_agent_id"}}};
  static const ProtocolInfo kSabrellin{"sabrellin", {"BridgeSabrellinPayload", {"function_name"}}};
  static const ProtocolInfo kTarnwick{"tarnwick",
                                      {"BridgeTarnwickPayload", {"hook_name", "agent_id"}}};
  switch (protocol) {
    case Protocol::a2a:
      return kA2a;
    case Protocol::sabrellin:
      return kSabrellin;
    case Protocol::tarnwick:
      return kTarnwick;
    default:
      return kMcp;
  }
}

// Example: 2 gives a2a, while 0, 5 or -1 give unspecified.
Protocol protocol_of(std::int32_t value) {
  return value >= 1 && value <= 4 ? static_cast<Protocol>(value) : Protocol::unspecified;
}

std::string compact(const Json& value) {
  // The output is compact and leaves non-ASCII unescaped. Invalid UTF-8 in a value is replaced
  // instead of throwing, so any request text can be framed.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The trimmed value of `key`; nothing when absent or blank.
std::optional<std::string> bridge_metadata_value(const Metadata& metadata, const std::string& key) {
  // A whitespace-only value counts as absent, so a key set to " " behaves as if it were missing.
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  const std::string_view value = trim_unicode(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::variant<std::string, v1::Error> parse_bridge_metadata(const Metadata& metadata) {
  // A nonblank node_id key is refused outright, even when target_node_id is also set.
  if (bridge_metadata_value(metadata, "node_id")) {
    return error_new("QUOR_INTEROP_META_INVALID",
                     "metadata.node_id is not supported; use metadata.target_node_id", false);
  }
  // No target node yields an empty string, which check_bridge_target_node treats as nothing to
  // check.
  return bridge_metadata_value(metadata, "target_node_id").value_or(std::string());
}

// The node's tenant, or nothing when the node is not registered.
std::optional<std::string> node_tenant(const RuntimeState& state, const std::string& node_id) {
  return state.control_plane->nodes.with_entry_read(
      node_id, [](const NodeRecord* record) -> std::optional<std::string> {
        if (record == nullptr) return std::nullopt;
        return record->node.tenant_id();
      });
}

std::optional<v1::Error> check_node(const RuntimeState& state, const std::string& tenant,
                                    const std::string& node_id, std::string_view missing_code,
                                    std::string missing_message) {
  // An unregistered node gets the caller's own missing code and message. A node of another tenant
  // gets the tenant scope error instead, so the two cases stay distinct.
  const auto owner = node_tenant(state, node_id);
  if (!owner) return error_new(missing_code, std::move(missing_message), false);
  if (*owner != tenant) return error_tenant_scope();
  return std::nullopt;
}

std::optional<v1::Error> check_bridge_target_node(const RuntimeState& state,
                                                  const std::string& tenant,
                                                  const std::string& node_id) {
  if (node_id.empty()) return std::nullopt;
  return check_node(state, tenant, node_id, kCodeNodeNotFound, "target node not found");
}

// The protocol's own checks of the fields read from its payload.
std::optional<v1::Error> protocol_checks(const RuntimeState& state, Protocol protocol,
                                         const std::string& tenant,
                                         const std::vector<std::string>& fields,
                                         const Metadata& metadata) {
  // MCP and Sabrellin are checked only through metadata. A2A checks each nonempty agent id in the
  // payload and stops at the first failure. Tarnwick checks only its agent.
  switch (protocol) {
    case Protocol::mcp:
    case Protocol::sabrellin: {
      auto target = parse_bridge_metadata(metadata);
      if (auto* error = std::get_if<v1::Error>(&target)) return std::move(*error);
      return check_bridge_target_node(state, tenant, std::get<std::string>(target));
    }
    case Protocol::a2a:
      for (const std::string& agent : fields) {
        if (agent.empty()) continue;
        if (auto error = check_node(state, tenant, agent, "QUOR_A2A_AGENT_NOT_FOUND",
                                    "a2a agent not found")) {
          return error;
        }
      }
      return std::nullopt;
    case Protocol::tarnwick:
      // Index 1 matches agent_id, the second name in the Tarnwick shape; an empty agent id skips
      // the check.
      if (fields[1].empty()) return std::nullopt;
      return check_node(state, tenant, fields[1], "QUOR_NOT_FOUND", "agent node not found");
    case Protocol::unspecified:
      break;
  }
  return std::nullopt;
}

std::string result_json(Protocol protocol, const std::vector<std::string>& fields) {
  // nlohmann json objects keep their keys sorted, so the text does not depend on the order the
  // pairs are written in. For MCP with tool x it reads {"ok":true,"tool":"x"}. Tarnwick gets no
  // result.
  switch (protocol) {
    case Protocol::mcp:
      return compact({{"ok", true}, {"tool", fields[0]}});
    case Protocol::a2a:
      return compact({{"ok", true}, {"source", fields[0]}, {"target", fields[1]}});
    case Protocol::sabrellin:
      return compact({{"function", fields[0]}, {"ok", true}});
    default:
      return {};
  }
}

// Both fields are set on every failure, so the reply looks the same whichever step refused.
v1::BridgeCallResponse bridge_failure_outcome(v1::BridgeCallResponse outcome, v1::Error error) {
  outcome.set_state(6);
  outcome.set_result_content_type("application/json");
  *outcome.mutable_error() = std::move(error);
  return outcome;
}

// The one core of the five bridge calls.
v1::BridgeCallResponse bridge_dispatch(const RuntimeContext& ctx, const v1::Envelope* envelope,
                                       OperationContext& call, std::string_view payload,
                                       const Metadata& metadata, std::int32_t protocol_value) {
  // Timing starts before the opening, so the reported duration includes the opening and the
  // registry checks.
  const auto started = std::chrono::steady_clock::now();
  v1::BridgeCallResponse outcome;
  std::unique_ptr<v1::Error> refusal;
  const Opening opening =
      open_envelope(ctx, envelope, call, Gate::tenant, outcome.mutable_header(), &refusal);
  if (!opening.ok()) return bridge_failure_outcome(std::move(outcome), std::move(*refusal));
  const Protocol protocol = protocol_of(protocol_value);
  if (protocol == Protocol::unspecified) {
    return bridge_failure_outcome(
        std::move(outcome),
        error_new("QUOR_INVALID_ARGUMENT", "bridge protocol is required", false));
  }
  // Errors are checked in order: opening, missing protocol, unreadable payload, then protocol
  // checks. Only the first one found is returned.
  const ProtocolInfo& info = protocol_info(protocol);
  auto record = read_bridge_record(payload, info.shape);
  if (auto* bad = std::get_if<BridgeRecordError>(&record)) {
    return bridge_failure_outcome(
        std::move(outcome), error_new("QUOR_INVALID_ARGUMENT",
                                      std::string(info.label) +
                                          " bridge payload must be valid JSON: " + bad->description,
                                      false));
  }
  // The parse error case returned above, so the record now holds the field values.
  const auto& fields = std::get<std::vector<std::string>>(record);
  if (auto error = protocol_checks(*ctx.state, protocol, opening.tenant, fields, metadata)) {
    return bridge_failure_outcome(std::move(outcome), std::move(*error));
  }

  outcome.set_state(5);
  outcome.set_result_content_type("application/json");
  outcome.set_completed_at_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
  if (protocol == Protocol::tarnwick) {
    outcome.mutable_hook_outcome()->set_handled(true);
    // agent_hook is 1 only when the first field, hook_name in the shape, is exactly "agent"; any
    // other name, including an empty one, gives 0. A Tarnwick outcome gets no result text and no
    // decision id.
    outcome.mutable_hook_outcome()->set_agent_hook(fields[0] == "agent" ? 1 : 0);
  } else {
    outcome.set_result(result_json(protocol, fields));
    // Each accepted call of the other protocols gets a fresh id.
    outcome.set_policy_decision_id(new_hyphenated_id("decision"));
  }
  return outcome;
}

const v1::Envelope* envelope_or_null(bool has, const v1::Envelope& envelope) {
  // An absent envelope is passed as null, rather than as a default-valued envelope.
  return has ? &envelope : nullptr;
}

// The header, state, result and error that a protocol's reply takes over from the outcome.
template <typename Reply>
Reply outcome_reply(v1::BridgeCallResponse& outcome) {
  Reply reply;
  *reply.mutable_header() = std::move(*outcome.mutable_header());
  reply.set_state(outcome.state());
  reply.set_result(std::move(*outcome.mutable_result()));
  reply.set_result_content_type(outcome.result_content_type());
  if (outcome.has_error()) *reply.mutable_error() = std::move(*outcome.mutable_error());
  return reply;
}

// The MCP and A2A replies carry the decision id as the selected node and the time taken as
// elapsed milliseconds.
template <typename Reply>
Reply agent_protocol_reply(v1::BridgeCallResponse outcome) {
  Reply reply = outcome_reply<Reply>(outcome);
  reply.set_selected_node_id(std::move(*outcome.mutable_policy_decision_id()));
  reply.set_elapsed_ms(outcome.completed_at_unix_ms());
  return reply;
}

}  // namespace

asio::awaitable<Outcome<v1::BridgeCallResponse>> handle_bridge_call(const RuntimeContext& ctx,
                                                                    v1::BridgeCallRequest request,
                                                                    OperationContext& call) {
  // The generic call passes its protocol number through unchanged, so an unknown number is
  // rejected inside bridge_dispatch.
  co_return bridge_dispatch(ctx, envelope_or_null(request.has_envelope(), request.envelope()), call,
                            request.payload(), request.metadata(), request.protocol());
}

asio::awaitable<Outcome<v1::BridgeMcpResponse>> handle_bridge_mcp(const RuntimeContext& ctx,
                                                                  v1::BridgeMcpRequest request,
                                                                  OperationContext& call) {
  // The typed field is turned into the same JSON payload that the generic call carries, so every
  // protocol shares one reader and one set of checks.
  const std::string payload = compact({{"tool_name", request.tool_name()}});
  v1::BridgeCallResponse outcome =
      bridge_dispatch(ctx, envelope_or_null(request.has_envelope(), request.envelope()), call,
                      payload, request.mcp_meta(), static_cast<std::int32_t>(Protocol::mcp));
  co_return agent_protocol_reply<v1::BridgeMcpResponse>(std::move(outcome));
}

asio::awaitable<Outcome<v1::BridgeA2aResponse>> handle_bridge_a2a(const RuntimeContext& ctx,
                                                                  v1::BridgeA2aRequest request,
                                                                  OperationContext& call) {
  const std::string payload = compact({{"source_agent_id", request.source_agent_id()},
                                       {"target_agent_id", request.target_agent_id()}});
  v1::BridgeCallResponse outcome =
      bridge_dispatch(ctx, envelope_or_null(request.has_envelope(), request.envelope()), call,
                      payload, request.a2a_meta(), static_cast<std::int32_t>(Protocol::a2a));
  co_return agent_protocol_reply<v1::BridgeA2aResponse>(std::move(outcome));
}

asio::awaitable<Outcome<v1::BridgeSabrellinResponse>> handle_bridge_sabrellin(
    const RuntimeContext& ctx, v1::BridgeSabrellinRequest request, OperationContext& call) {
  const std::string payload = compact({{"function_name", request.function_name()}});
  v1::BridgeCallResponse outcome = bridge_dispatch(
      ctx, envelope_or_null(request.has_envelope(), request.envelope()), call, payload,
      request.bridge_meta(), static_cast<std::int32_t>(Protocol::sabrellin));
  // The outcome is passed by reference, so its completion time and decision id can still be read
  // after the shared fields are moved.
  auto reply = outcome_reply<v1::BridgeSabrellinResponse>(outcome);
  reply.set_completed_at_unix_ms(outcome.completed_at_unix_ms());
  reply.set_policy_decision_id(std::move(*outcome.mutable_policy_decision_id()));
  co_return reply;
}

asio::awaitable<Outcome<v1::BridgeTarnwickResponse>> handle_bridge_tarnwick(
    const RuntimeContext& ctx, v1::BridgeTarnwickRequest request, OperationContext& call) {
  const std::string payload =
      compact({{"agent_id", request.agent_id()}, {"hook_name", request.hook_name()}});
  v1::BridgeCallResponse outcome =
      bridge_dispatch(ctx, envelope_or_null(request.has_envelope(), request.envelope()), call,
                      payload, request.hook_meta(), static_cast<std::int32_t>(Protocol::tarnwick));
  // The Tarnwick reply keeps only the header, handled flag, time, hook kind and error. On failure,
  // handled stays false and agent_hook stays 0, because hook_outcome was never set.
  v1::BridgeTarnwickResponse reply;
  *reply.mutable_header() = std::move(*outcome.mutable_header());
  reply.set_handled(outcome.hook_outcome().handled());
  reply.set_completed_at_unix_ms(outcome.completed_at_unix_ms());
  reply.set_agent_hook(outcome.hook_outcome().agent_hook());
  if (outcome.has_error()) *reply.mutable_error() = std::move(*outcome.mutable_error());
  co_return reply;
}

}  // namespace quor::runtime::interop
