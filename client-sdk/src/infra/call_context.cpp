/*
 * Builds the Envelope for each SDK call and the SdkClient that supplies its default caller. A
 * client starts with a random "client-sdk:<uuid>" caller, which a non-blank trimmed caller can
 * replace. sdk_call_context and sdk_call_context_as hand that caller, or a non-blank override, to
 * build_sdk_call_context as the principal. That function also trims the idempotency key and stamps
 * a fresh request id.
 */
#include "infra/call_context.h"

#include <utility>

#include "infra/ids.h"
#include "infra/text.h"

namespace quor::sdk {
namespace {

// Every envelope built here gets this same priority, whoever the caller is.
constexpr int kCallPriority = 3;

}  // namespace

SdkClient new_sdk_client(std::shared_ptr<grpc::Channel> channel) {
  return SdkClient{std::move(channel), "client-sdk:" + new_uuid_v4()};
}

SdkClient sdk_client_for_caller(std::shared_ptr<grpc::Channel> channel, std::string_view caller) {
  SdkClient client = new_sdk_client(std::move(channel));
  std::string_view trimmed = trim_unicode_whitespace(caller);
  // A caller that is blank after trimming leaves the random caller text in place.
  if (!trimmed.empty()) client.caller = std::string(trimmed);
  return client;
}

// Absent text and text that is blank after trimming both give nullopt; for example "  key " gives
// "key" and "   " gives nullopt.
std::optional<std::string> sdk_normalize_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

quor::v1::Envelope build_sdk_call_context(std::string_view label, std::string_view tenant_id,
                                          std::optional<std::string> idempotency_key,
                                          std::optional<std::string> principal) {
  quor::v1::Envelope envelope;
  envelope.set_request_id(new_request_id(label));
  // A missing or blank key is stored as the empty string.
  envelope.set_idempotency_key(
      sdk_normalize_optional_text(std::move(idempotency_key)).value_or(std::string()));
  envelope.set_tenant_id(std::string(tenant_id));
  auto named = sdk_normalize_optional_text(std::move(principal));
  // The fallback reads the request id set just above, so that step must stay first; for example,
  // label "publish" gives "client-sdk:publish-<uuid>".
  envelope.set_principal_id(named ? *named : "client-sdk:" + envelope.request_id());
  envelope.set_priority(kCallPriority);
  return envelope;
}

quor::v1::Envelope sdk_call_context(const SdkClient& client, std::string_view label,
                                    std::string_view tenant_id) {
  return build_sdk_call_context(label, tenant_id, std::nullopt, client.caller);
}

quor::v1::Envelope sdk_call_context_as(const SdkClient& client, std::string_view label,
                                       std::string_view tenant_id,
                                       std::optional<std::string> idempotency_key,
                                       std::optional<std::string> caller) {
  // An override caller wins only when it has non-blank text; otherwise the client's own caller is
  // used.
  auto principal = sdk_normalize_optional_text(std::move(caller));
  return build_sdk_call_context(label, tenant_id, std::move(idempotency_key),
                                principal ? *principal : client.caller);
}

}  // namespace quor::sdk
