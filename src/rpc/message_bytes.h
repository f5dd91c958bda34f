#pragma once
// Between gRPC's byte buffers and the generated messages: the request size
// rule, checked decoding, and reply serialisation.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <optional>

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

// The same bytes for a message of many megabytes, in one block of their own: the allocator hands
// so big a block straight back to the system when it is freed, and once the call and gRPC have
// both let go of it (the reply is sent or dropped), the allocator is asked to return whatever
// else is free as well. Blocking for as long as the message is big: call it off the workers.
MessageBuffer serialize_large_message(const google::protobuf::Message &message);

}  // namespace quor::runtime::rpc
