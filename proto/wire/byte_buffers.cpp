/*
 * Converts between grpc::ByteBuffer and std::string by copying: buffer_bytes joins the buffer's
 * dumped slices in order, and bytes_buffer wraps one slice built from the string.
 */
#include "wire/byte_buffers.h"

#include <vector>

namespace quor::wire {

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped gives the same empty result as an empty buffer.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

grpc::ByteBuffer bytes_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace quor::wire
