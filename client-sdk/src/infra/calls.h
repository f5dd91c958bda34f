#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/call_context.h"

namespace grpc {
class Channel;
}

namespace quor::sdk {

// Waits, without a time limit of its own, until the channel can take a call; a channel whose
// connection attempt fails (or that shut down) gives the rendered status Unknown "Service was not
// ready: <cause>". The channel's own connect time-out bounds each attempt.
std::optional<std::string> wait_service_ready(grpc::Channel& channel);

// Runs one typed unary call through the generic stub, once the service is ready, so that the
// reply passes our decoder.
// Gives nullopt with `reply` filled, or the failure text: the rendered gRPC status (a reply
// that does not decode is status Internal with the decode text).
std::optional<std::string> typed_unary_call(const SdkClient& client, std::string_view path,
                                            const google::protobuf::Message& request,
                                            google::protobuf::Message& reply,
                                            std::optional<std::chrono::milliseconds> timeout);

// Runs one typed client-streaming call: sends every request in order, closes the request side
// and takes the one reply, with the same failure texts as `typed_unary_call`. No deadline.
std::optional<std::string> typed_client_stream_call(
    const SdkClient& client, std::string_view path,
    const std::vector<const google::protobuf::Message*>& requests,
    google::protobuf::Message& reply);

}  // namespace quor::sdk
