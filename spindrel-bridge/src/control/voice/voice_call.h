#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "control/sdk_operation.h"
#include "control/voice/voice_views.h"
#include "infra/errors.h"

// The reply checks of the gated voice operations: the view a reply must carry.
namespace quor::bridge::voice {

using VoiceMethod = SdkMethod;

// How many transport values there are: a request's "transport" is below it.
inline constexpr std::uint32_t kTransportValues = 4;

// {"call": view} of a reply that must carry its call view.
template <class Reply>
OperationResult call_answer(const VoiceMethod& method, const Reply& reply) {
  auto method_name = sdk::sdk_method_name(method.path);
  if (auto missing =
          sdk::require_call_view(method_name, reply.has_call() ? &reply.call() : nullptr)) {
    return OperationResult::failure(std::move(*missing));
  }
  return nlohmann::json{{"call", voice_call_json(reply.call())}};
}

// {"session": view} of a reply that must carry its transport session view.
template <class Reply>
OperationResult session_answer(const VoiceMethod& method, const Reply& reply) {
  auto method_name = sdk::sdk_method_name(method.path);
  if (auto missing = sdk::require_transport_session_view(
          method_name, reply.has_session() ? &reply.session() : nullptr)) {
    return OperationResult::failure(std::move(*missing));
  }
  return nlohmann::json{{"session", voice_transport_session_json(reply.session())}};
}

}  // namespace quor::bridge::voice
