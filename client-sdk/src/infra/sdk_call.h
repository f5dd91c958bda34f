#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

#include "infra/call_context.h"
#include "infra/calls.h"
#include "infra/errors.h"

namespace quor::sdk {

// The method's name in SDK texts: the path after its last "/".
inline std::string_view sdk_method_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One SDK unary call without a deadline: the rendered gRPC status when the call fails, else the
// reply's business error as "<method> failed: <message> (<code>)"; nullopt on success.
template <class Reply>
std::optional<std::string> sdk_unary_call(const SdkClient& client, std::string_view path,
                                          const google::protobuf::Message& request, Reply& reply) {
  if (auto failure = typed_unary_call(client, path, request, reply, std::nullopt)) return failure;
  return sdk_error_text(sdk_method_name(path), reply.has_error() ? &reply.error() : nullptr);
}

}  // namespace quor::sdk
