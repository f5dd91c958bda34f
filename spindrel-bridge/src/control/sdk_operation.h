#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result_envelope.h"
#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "infra/sdk_call.h"

// The frame of the gated SDK operations: one unary method called under the session's gate,
// its reply turned into the operation's answer.
namespace quor::bridge {

struct SdkMethod {
  std::string_view label;     // the call context's label
  std::string_view path;      // the method called
  std::string_view sdk_name;  // the SDK operation named in "sdk <name> failed: <text>"
};

// The operation's text for an SDK failure: "sdk <name> failed: <text>".
inline std::string sdk_failure(const SdkMethod& method, std::string_view text) {
  return "sdk " + std::string(method.sdk_name) + " failed: " + std::string(text);
}

// One call of `method` for the session's caller in `tenant_id`, without the gate; the reply or
// the SDK failure text.
template <class Reply, class Request>
Expected<Reply> sdk_call(const BridgeSession& session, const SdkMethod& method,
                         const std::string& tenant_id, Request request) {
  auto client = sdk_client_for_session(session);
  *request.mutable_envelope() = sdk::sdk_call_context(client, method.label, tenant_id);
  Reply reply;
  if (auto failure = sdk::sdk_unary_call(client, method.path, request, reply)) {
    return Expected<Reply>::failure(sdk_failure(method, *failure));
  }
  return reply;
}

// Calls `method` under the gate and hands the reply to `answer`, which gives the answer object
// or an SDK text (prefixed like a failed call). The answer gets "ok": true.
template <class Reply, class Request, class Answer>
OperationResult gated_sdk_call(const BridgeSession& session, const SdkMethod& method,
                               const std::string& tenant_id, Request request, Answer answer) {
  return run_gated(session, [&]() -> OperationResult {
    auto reply = sdk_call<Reply>(session, method, tenant_id, std::move(request));
    if (!reply.ok()) return failed(reply);
    OperationResult result = answer(reply.value());
    if (!result.ok()) return OperationResult::failure(sdk_failure(method, result.error()));
    return with_ok_true(std::move(result.value()));
  });
}

}  // namespace quor::bridge
