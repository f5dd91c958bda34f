/*
 * Builds Interop requests from a record for three agent operations, sends each as one unary call
 * under the session's gate, and turns the replies into JSON answers. Listing agents and reading a
 * card go through gated_sdk_call, with a lambda shaping the reply. Sending a task runs its own
 * gated body and builds the call envelope itself, carrying the idempotency key. Agent views and
 * card answers both use put_card_fields, so a card's fields have the same keys in both, and skill
 * schemas appear as arrays of byte values.
 */
#include "control/a2a/agent_operations.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/raw_call_args.h"
#include "common/result_envelope.h"
#include "control/sdk_operation.h"
#include "domain/digests.h"
#include "quor/v1/interop.pb.h"

namespace quor::bridge::a2a {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

constexpr SdkMethod kListAgents{"sdk-list-a2a", "/quor.v1.Interop/ListA2AAgents",
                                "list_a2a_agents"};
constexpr SdkMethod kGetAgentCard{"sdk-get-a2a-card", "/quor.v1.Interop/GetA2AAgentCard",
                                  "get_a2a_agent_card"};
constexpr SdkMethod kSendTask{"sdk-send-a2a", "/quor.v1.Interop/SendA2ATask", "send_a2a_task_json"};

// A request without "limit" asks for 100 agents; any limit is clamped into 1..1000 before it is
// sent.
constexpr std::int32_t kDefaultAgentLimit = 100;
constexpr std::int32_t kMaxAgentLimit = 1000;
// Agent tasks ask the runtime for this budget; the call itself has no deadline.
constexpr std::int32_t kTaskTimeoutSeconds = 300;

// Schemas are shown as their bytes, one number each: they need not be text.
json byte_array(const std::string& bytes) {
  json out = json::array();
  // Each byte is read as unsigned char, so values run 0..255; the bytes "ab" give [97, 98].
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

json text_array(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  json out = json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// Schemas go through byte_array and tags through text_array; the other fields are copied as they
// stand.
json a2a_skill_view_json(const v1::A2aSkillSpec& skill) {
  return {{"description", skill.description()},
          {"input_schema", byte_array(skill.input_schema())},
          {"name", skill.name()},
          {"output_schema", byte_array(skill.output_schema())},
          {"skill_id", skill.skill_id()},
          {"tags", text_array(skill.tags())}};
}

// The card's eight answer fields, written into `out`; an absent card reads as the empty one.
void put_card_fields(json& out, const v1::A2aAgentCard& card) {
  json skills = json::array();
  for (const auto& skill : card.skills()) skills.push_back(a2a_skill_view_json(skill));
  // Fields are set on the given object, so the agent view keeps its node fields beside the card's.
  out["description"] = card.description();
  out["name"] = card.name();
  out["provider"] = card.provider();
  out["skills"] = std::move(skills);
  out["supports_push_notifications"] = card.supports_push_notifications();
  out["supports_streaming"] = card.supports_streaming();
  out["url"] = card.url();
  out["version"] = card.version();
}

json a2a_agent_view_json(const v1::A2aAgentEntry& entry) {
  // The node fields come from the entry itself, the rest from its card.
  json out = {{"node_id", entry.node_id()},
              {"node_state", entry.node_state()},
              {"trust_level", entry.trust_level()}};
  put_card_fields(out, entry.card());
  return out;
}

// The task input: "input_base64" decoded when it holds anything but blanks, else
// "input_json" written compactly, else "{}".
Expected<std::string> task_input(const records::Record& request) {
  // A bad input_base64 fails the whole operation; only when decoding gives no value does
  // input_json get a turn.
  auto decoded = decode_optional_base64(request.text("input_base64"), "input_base64");
  if (!decoded.ok()) return Expected<std::string>::failure(std::move(decoded.error()));
  if (decoded.value()) return std::move(*decoded.value());
  auto input_json = request.json("input_json");
  // With neither field present the input is the two-byte text "{}".
  if (!input_json) return std::string("{}");
  try {
    // dump() with no indent writes compact JSON; it throws on invalid UTF-8 inside a string, which
    // is caught below.
    return input_json->dump();
  } catch (const json::exception& error) {
    return Expected<std::string>::failure(std::string("failed to encode input_json: ") +
                                          error.what());
  }
}

}  // namespace

OperationResult list_a2a_agents(const records::Record& request, const BridgeSession& session) {
  auto tenant = required_text(request, "tenant_id");
  if (!tenant.ok()) return failed(tenant);
  v1::ListA2aAgentsRequest message;
  // A missing tag list leaves the request's tags empty.
  for (auto& tag : request.text_list("tags").value_or(std::vector<std::string>{})) {
    message.add_tags(std::move(tag));
  }
  message.set_owner_id(optional_trimmed(request, "owner_id").value_or(""));
  const std::int64_t limit = request.signed_int("limit").value_or(kDefaultAgentLimit);
  // Clamped in 64 bits before the cast, so limit 0 sends 1, limit 5000 sends 1000, and a huge
  // value cannot wrap.
  message.set_limit(static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, 1, kMaxAgentLimit)));
  return gated_sdk_call<v1::ListA2aAgentsResponse>(
      session, kListAgents, tenant.value(), std::move(message),
      [](const v1::ListA2aAgentsResponse& reply) -> OperationResult {
        json agents = json::array();
        for (const auto& entry : reply.agents()) agents.push_back(a2a_agent_view_json(entry));
        // Taken before the array is moved into the answer.
        const std::size_t count = agents.size();
        return json{{"agents", std::move(agents)}, {"count", count}};
      });
}

OperationResult get_a2a_agent_card(const records::Record& request, const BridgeSession& session) {
  // The texts come back in the order asked: [0] tenant, [1] node.
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return failed(ids);
  v1::GetA2aAgentCardRequest message;
  message.set_node_id(ids.value()[1]);
  return gated_sdk_call<v1::GetA2aAgentCardResponse>(
      session, kGetAgentCard, ids.value()[0], std::move(message),
      [](const v1::GetA2aAgentCardResponse& reply) -> OperationResult {
        // The answer has a "card" object even when the reply carries no card.
        json card = json::object();
        put_card_fields(card, reply.card());
        return json{{"card", std::move(card)},
                    {"node_id", reply.node_id()},
                    {"node_state", reply.node_state()}};
      });
}

OperationResult send_a2a_task(const records::Record& request, const BridgeSession& session) {
  // The texts come back in the order asked: [0] tenant, [1] target agent, [2] skill.
  auto ids = required_texts(request, {"tenant_id", "target_agent_id", "skill_id"});
  if (!ids.ok()) return failed(ids);
  // The input is settled before the gate, so a bad input fails without any call.
  auto input = task_input(request);
  if (!input.ok()) return failed(input);
  // Both feed derive_a2a_task_id; the idempotency key also goes into the call envelope below.
  const auto task_id = optional_trimmed(request, "task_id");
  const auto idempotency_key = optional_trimmed(request, "idempotency_key");

  v1::SendA2aTaskRequest message;
  message.set_target_agent_id(ids.value()[1]);
  message.set_task_id(sdk::derive_a2a_task_id(task_id, idempotency_key));
  message.set_skill_id(ids.value()[2]);
  message.set_input(std::move(input.value()));
  message.set_timeout_seconds(kTaskTimeoutSeconds);
  return run_gated(session, [&]() -> OperationResult {
    auto client = sdk_client_for_session(session);
    *message.mutable_envelope() = sdk::sdk_call_context_as(client, kSendTask.label, ids.value()[0],
                                                           idempotency_key, std::nullopt);
    v1::SendA2aTaskResponse reply;
    // A failed call returns only the failure text, with none of the reply's fields.
    if (auto failure = sdk::sdk_unary_call(client, kSendTask.path, message, reply)) {
      return OperationResult::failure(sdk_failure(kSendTask, *failure));
    }
    json out = {{"elapsed_ms", reply.elapsed_ms()},
                {"policy_decision_id", reply.policy_decision_id()},
                {"result_content_type", reply.result_content_type()},
                {"selected_node_id", reply.selected_node_id()},
                {"state", reply.state()},
                {"task_id", reply.task_id()}};
    // The result renderings are added after the fixed fields, using the reply's content type.
    put_result_renderings(out, reply.result(), reply.result_content_type());
    return with_ok_true(std::move(out));
  });
}

}  // namespace quor::bridge::a2a
