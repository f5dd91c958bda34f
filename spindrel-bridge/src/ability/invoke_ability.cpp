/*
 * Sends one ability invocation and turns the reply into a JSON answer. It reads the tenant and
 * payload from the host record, canonicalizes the resource URI, takes or derives the subject and
 * capability names, and signs metadata with an identity derived from the deployment's domain tag.
 * It then packs an InvokeRequest, sends it base64-encoded as a raw unary call and decodes the
 * base64 reply. The first step that refuses returns a failure with a prefixed reason, so nothing
 * is sent unless every earlier step passes. The canonical URI feeds subject derivation, and the
 * signed metadata covers the payload bytes before they are moved into the request.
 */
#include "ability/invoke_ability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/result_envelope.h"
#include "domain/request_signing.h"
#include "domain/resource_uri.h"
#include "infra/codec.h"
#include "infra/ids.h"
#include "infra/text.h"
#include "quor/v1/invoke.pb.h"
#include "raw/raw_calls.h"
#include "raw/raw_frame.h"
#include "records/record.h"

namespace quor::bridge {
namespace {

using Answer = Expected<nlohmann::json>;

// payload_base64 wins whenever it is present, even beside payload_json; a present but undecodable
// payload_base64 fails rather than falling back to the JSON.
Expected<std::string> payload_bytes(const records::Record& request) {
  using Result = Expected<std::string>;
  if (auto encoded = request.text("payload_base64")) {
    auto decoded = decode_base64_standard(*encoded);
    if (!decoded.ok()) return Result::failure("invalid payload_base64: " + decoded.error());
    return std::move(decoded.value());
  }
  auto json = request.json("payload_json");
  // A JSON null counts as absent, so it ends in the "is required" refusal.
  if (json && !json->is_null()) {
    try {
      // nlohmann's dump throws when a string in the value is not valid UTF-8, which is why it is
      // caught here.
      return json->dump();
    } catch (const nlohmann::json::exception& error) {
      return Result::failure(std::string("failed to encode payload_json: ") + error.what());
    }
  }
  return Result::failure("payload_json or payload_base64 is required");
}

// Rounds up to whole seconds: 1500 ms gives 1 + 1 = 2, 1000 gives 1, 0 gives 0. Clamping to the
// int32 maximum keeps very large millisecond values from wrapping negative in the cast.
std::int32_t timeout_seconds(std::uint64_t timeout_ms) {
  const std::uint64_t seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

nlohmann::json answer_of(const std::string& request_id, const std::string& tenant,
                         const std::string& canonical_uri, const quor::v1::InvokeResponse& reply) {
  // state is written as the numeric value of the reply's enum, not as a name.
  nlohmann::json out = {{"request_id", request_id},
                        {"tenant_id", tenant},
                        {"canonical_resource_uri", canonical_uri},
                        {"state", static_cast<std::int32_t>(reply.state())},
                        {"selected_node_id", reply.selected_node_id()},
                        {"scheduling_reason", reply.scheduling_reason()},
                        {"elapsed_ms", reply.elapsed_ms()},
                        {"result_content_type", reply.result_content_type()}};
  put_result_renderings(out, reply.result(), reply.result_content_type());
  return with_ok_true(std::move(out));
}

}  // namespace

Answer invoke_ability(const BridgeSession& session, const records::Record& request) {
  // A missing tenant_id and one made only of whitespace both end up empty and are refused.
  const std::string tenant(sdk::trim_unicode_whitespace(request.text("tenant_id").value_or("")));
  if (tenant.empty()) return Answer::failure("tenant_id is required");
  auto payload = payload_bytes(request);
  if (!payload.ok()) return Answer::failure(std::move(payload.error()));
  // The same limit sets the raw call's deadline and, rounded up to seconds, the timeout carried
  // inside the request.
  const std::uint64_t limit_ms = raw::effective_timeout_ms(request.unsigned_int("timeout_ms"));

  std::string canonical_uri;
  // On success the parser fills canonical_uri; a returned text is the reason for refusal.
  if (auto refused = sdk::parse_resource_uri(request.text("resource_uri").value_or(""), tenant,
                                             canonical_uri)) {
    return Answer::failure("invalid resource_uri: " + *refused);
  }
  std::string subject;
  // A non-empty subject_id from the host is used as given; only when it is absent is one derived
  // from the canonical URI and tenant.
  if (auto given = normalize_optional_text(request.text("subject_id"))) {
    subject = std::move(*given);
  } else if (auto refused = sdk::derive_subject_id(canonical_uri, tenant, subject)) {
    return Answer::failure("failed to derive subject_id: " + *refused);
  }

  // No built-in tag: without the deployment's tag nothing is signed or sent.
  std::string tag_refusal;
  auto domain_tag = sdk::signing_domain_tag(tag_refusal);
  if (!domain_tag) return Answer::failure(std::move(tag_refusal));
  sdk::SdkSigningIdentity identity;
  sdk::derive_signing_identity(subject, tenant, *domain_tag, identity);

  // One fresh id per call, used in the signed metadata, the envelope and the answer so they can be
  // matched.
  const std::string request_id = sdk::new_request_id("spindrel-invoke-uri");
  std::map<std::string, std::string> signed_metadata;
  std::string signed_uri;
  // Signing reads payload.value() here, so it must stay before the payload is moved into the
  // request further down.
  if (auto refused =
          sdk::build_signed_metadata(request_id, tenant, subject, canonical_uri, payload.value(),
                                     identity, signed_uri, signed_metadata)) {
    return Answer::failure("failed to build signed metadata: " + *refused);
  }
  std::string capability;
  if (auto given = normalize_optional_text(request.text("capability_name"))) {
    capability = std::move(*given);
  } else if (auto refused = sdk::derive_capability_name(canonical_uri, capability)) {
    return Answer::failure("failed to derive capability_name: " + *refused);
  }
  const auto target_node = normalize_optional_text(request.text("target_node_id"));

  quor::v1::InvokeRequest invoke;
  auto* envelope = invoke.mutable_envelope();
  envelope->set_request_id(request_id);
  envelope->set_tenant_id(tenant);
  // The principal is the agent id extracted from the subject when there is one, else the subject
  // itself.
  envelope->set_principal_id(sdk::agent_id_from_subject(subject).value_or(subject));
  envelope->set_priority(3);
  auto* target = invoke.mutable_target();
  // The strategy value depends only on whether a target node was given; without one, node_id is
  // sent empty.
  target->set_strategy(target_node ? 1 : 2);
  target->set_node_id(target_node.value_or(""));
  target->set_ability_name(capability);
  target->mutable_ability()->set_ability_name(capability);
  invoke.set_arguments(std::move(payload.value()));
  // Defaults to application/json even when the payload came from payload_base64.
  invoke.set_content_type(request.text("content_type").value_or("application/json"));
  invoke.set_timeout_seconds(timeout_seconds(limit_ms));
  auto& metadata = *invoke.mutable_metadata();
  for (auto& [key, value] : signed_metadata) metadata[key] = value;
  for (const auto& [key, value] :
       request.text_map("metadata").value_or(std::map<std::string, std::string>{})) {
    metadata.insert({key, value});  // a signed entry keeps its value
  }

  // The signed metadata travels inside the InvokeRequest message, so the call's own metadata
  // argument is left empty.
  raw::RawCallArgs call{"/quor.v1.Invocation/Invoke",
                        encode_base64_standard(sdk::encode_request(invoke)), std::nullopt, limit_ms,
                        std::nullopt};
  auto answered = raw::raw_unary_call(session, std::move(call));
  // Transport failures pass through unchanged, without an extra prefix.
  if (!answered.ok()) return answered;
  const auto found = answered.value().find("response_base64");
  if (found == answered.value().end() || !found->is_string()) {
    return Answer::failure("spindrel unary response missing response_base64");
  }
  auto reply_bytes = decode_base64_standard(found->get<std::string>());
  if (!reply_bytes.ok()) {
    return Answer::failure("invalid unary response base64: " + reply_bytes.error());
  }
  quor::v1::InvokeResponse reply;
  if (auto failure = sdk::decode_reply(reply_bytes.value(), reply)) {
    return Answer::failure("failed to decode InvokeResponse: " + *failure);
  }
  // An error carried in a decoded reply is still a failure, reported with its message and code.
  if (reply.has_error()) {
    return Answer::failure("Invoke failed: " + reply.error().message() + " (" +
                           reply.error().code() + ")");
  }
  return answer_of(request_id, tenant, canonical_uri, reply);
}

}  // namespace quor::bridge
