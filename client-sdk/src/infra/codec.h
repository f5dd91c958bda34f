#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::sdk {

// Decodes one reply or stream item with the shared wire checker; on refusal gives the full text
// the call fails with (gRPC status 13): "failed to decode Protobuf message: " + context + cause.
std::optional<std::string> decode_reply(std::string_view bytes, google::protobuf::Message& out);

// Encodes a request: fields in ascending number, plain fields only when not zero.
std::string encode_request(const google::protobuf::Message& request);

enum class CallShape { unary, client_stream, server_stream };

// One method the bridge calls with typed messages.
struct RpcEntry {
  std::string_view path;
  CallShape shape;
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* reply;
};

const std::vector<RpcEntry>& rpc_map();
const RpcEntry* find_rpc(std::string_view path);

}  // namespace quor::sdk
