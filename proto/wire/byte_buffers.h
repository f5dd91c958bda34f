#pragma once
// Between gRPC's byte buffers and plain byte strings, for calls that carry raw message bytes.

#include <grpcpp/support/byte_buffer.h>

#include <string>

namespace quor::wire {

// The buffer's bytes in one string; empty when the buffer cannot be read.
std::string buffer_bytes(const grpc::ByteBuffer& buffer);

// A buffer holding a copy of `bytes`.
grpc::ByteBuffer bytes_buffer(const std::string& bytes);

}  // namespace quor::wire
