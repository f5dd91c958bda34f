#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace grpc {
class Channel;
}

namespace quor::sdk {

// The client of one operation: a clone of the session's channel and the caller text that its
// calls name as principal when the operation names none.
struct SdkClient {
  std::shared_ptr<grpc::Channel> channel;
  std::string caller;
};

// A client whose caller text is "client-sdk:" followed by a new UUID.
SdkClient new_sdk_client(std::shared_ptr<grpc::Channel> channel);
// A client naming `caller` (a session id); a blank caller keeps the UUID caller text.
SdkClient sdk_client_for_caller(std::shared_ptr<grpc::Channel> channel, std::string_view caller);

std::optional<std::string> sdk_normalize_optional_text(std::optional<std::string> text);

// The Envelope of one SDK call: request id "<label>-<uuid>", priority 3, the trimmed key and
// principal; without a principal, "client-sdk:" followed by the request id.
quor::v1::Envelope build_sdk_call_context(std::string_view label, std::string_view tenant_id,
                                          std::optional<std::string> idempotency_key,
                                          std::optional<std::string> principal);
quor::v1::Envelope sdk_call_context(const SdkClient& client, std::string_view label,
                                    std::string_view tenant_id);
quor::v1::Envelope sdk_call_context_as(const SdkClient& client, std::string_view label,
                                       std::string_view tenant_id,
                                       std::optional<std::string> idempotency_key,
                                       std::optional<std::string> caller);

}  // namespace quor::sdk
