#pragma once
// Between gRPC's byte buffers and the generated messages: the request size
// rule, checked decoding, and reply serialisation.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <optional>

#include "runtime/mapped_bytes.h"

namespace quor::runtime::rpc {

// A message's bytes as gRPC holds them. grpc::ByteBuffer has no move constructor, so every
// "move" of one allocates a new buffer and takes a reference on each slice; this one moves by
// swapping, which a message passed from reaction to operation and back does several times.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(MessageBuffer &&other) noexcept { buffer_.Swap(&other.buffer_); }
  MessageBuffer &operator=(MessageBuffer &&other) noexcept {
    if (this != &other) {
      buffer_.Clear();
      buffer_.Swap(&other.buffer_);
    }
    return *this;
  }
  // Takes the bytes of `other`, leaving it empty.
  void take(grpc::ByteBuffer &other) {
    buffer_.Clear();
    buffer_.Swap(&other);
  }

  grpc::ByteBuffer &bytes() { return buffer_; }
  const grpc::ByteBuffer &bytes() const { return buffer_; }
  std::size_t length() const { return buffer_.Length(); }

 private:
  grpc::ByteBuffer buffer_;
};

// The largest request message accepted, in bytes.
inline constexpr std::size_t kMaxRequestMessageBytes = 4'194'304;

// OUT_OF_RANGE with the size rule's text when `message` is over the limit.
std::optional<grpc::Status> check_request_size(const grpc::ByteBuffer &message);

// INTERNAL "Missing request message.": the body of a single-request call held
// no message.
grpc::Status missing_request_status();

// Checks `message` against out's type and parses it into `out` (unknown fields
// dropped); the INTERNAL status with the decoding failure's text when the bytes
// are refused.
std::optional<grpc::Status> decode_request(const grpc::ByteBuffer &message,
                                           google::protobuf::Message &out);

// The message's bytes, serialised once straight into the buffer's slices.
MessageBuffer serialize_message(const google::protobuf::Message &message);

// A reply encoded by its operation, its blocks taken over as they are: gRPC frees each one (and
// a large block goes back to the system) once it has sent or dropped it.
MessageBuffer encoded_message(MappedBytes bytes);

}  // namespace quor::runtime::rpc
