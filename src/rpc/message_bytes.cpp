/*
 * Converts between gRPC byte buffers and protobuf messages. An incoming request is size-checked,
 * flattened into one slice and decoded through the wire checker, and each failure becomes a status
 * that ends the call. Outgoing replies are either serialized from a message or built from
 * already-encoded mapped blocks.
 */
#include "rpc/message_bytes.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <string>
#include <string_view>
#include <vector>

#include "wire/wire_check.h"

namespace quor::runtime::rpc {

// A length equal to kMaxRequestMessageBytes still passes; only a longer buffer gets OUT_OF_RANGE,
// with both numbers in the text.
std::optional<grpc::Status> check_request_size(const grpc::ByteBuffer &message) {
  const std::size_t length = message.Length();
  if (length <= kMaxRequestMessageBytes) return std::nullopt;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " + std::to_string(length) +
                          " bytes, the limit is: " + std::to_string(kMaxRequestMessageBytes) +
                          " bytes");
}

grpc::Status missing_request_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
}

std::optional<grpc::Status> decode_request(const grpc::ByteBuffer &message,
                                           google::protobuf::Message &out) {
  // A single-slice buffer (the usual case) is referenced, not copied.
  grpc::Slice slice;
  // An empty buffer skips the dump and is decoded as zero bytes.
  if (message.Length() > 0 && !message.DumpToSingleSlice(&slice).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to read request message");
  }
  const std::string_view bytes(reinterpret_cast<const char *>(slice.begin()), slice.size());
  wire::DecodeError error;
  if (wire::decode_checked(bytes, out, &error)) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INTERNAL, wire::decode_status_message(error));
}

MessageBuffer serialize_message(const google::protobuf::Message &message) {
  MessageBuffer buffer;
  bool own_buffer = false;
  grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &buffer.bytes(),
                                                                  &own_buffer);
  return buffer;
}

MessageBuffer encoded_message(MappedBytes bytes) {
  std::vector<grpc::Slice> slices;
  slices.reserve(bytes.blocks().size());
  // Each block becomes a slice over its own memory, and gRPC calls MappedBytes::free_block with
  // the block's owner once the slice is released, so the bytes are not copied.
  for (const MappedBytes::Block &block : bytes.release()) {
    slices.emplace_back(block.data, block.size, &MappedBytes::free_block, block.owner);
  }
  MessageBuffer buffer;
  grpc::ByteBuffer joined(slices.data(), slices.size());
  buffer.take(joined);
  return buffer;
}

}  // namespace quor::runtime::rpc
