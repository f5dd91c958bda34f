#include "runtime/mapped_bytes.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quor::runtime {
namespace {

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// Bytes written through a coded stream come back whole and in order, however they fall across
// blocks, and nothing is left over in an unused block.
TEST(MappedBytes, HoldsWhatWasWrittenAcrossBlocks) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16 << 10},
                                 std::size_t{(16 << 10) + 1}, std::size_t{9 << 20}}) {
    const std::string text = pattern(size);
    MappedBytesOutput out;
    {
      google::protobuf::io::CodedOutputStream coded(&out);
      // In uneven pieces, so that pieces straddle block ends.
      for (std::size_t at = 0; at < size; at += 7777) {
        coded.WriteRaw(text.data() + at, static_cast<int>(std::min<std::size_t>(7777, size - at)));
      }
    }
    EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(size));
    const MappedBytes bytes = out.finish();
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.to_string(), text) << size;
    for (const auto& block : bytes.blocks()) EXPECT_GT(block.size, 0u) << size;
    EXPECT_EQ(out.ByteCount(), 0);
  }
}

// Released blocks are the caller's to free, each on its own (as gRPC does with a sent slice);
// moved-from holders free nothing twice. Run under the address sanitizer this is the check.
TEST(MappedBytes, BlocksHandedOverAreFreedOnceEach) {
  MappedBytesOutput out;
  out.finish();
  {
    google::protobuf::io::CodedOutputStream coded(&out);
    const std::string text = pattern(3 << 20);
    coded.WriteRaw(text.data(), static_cast<int>(text.size()));
  }
  MappedBytes first = out.finish();
  MappedBytes second = std::move(first);
  EXPECT_EQ(first.size(), 0u);  // NOLINT: checking the moved-from state on purpose
  MappedBytes third;
  third = std::move(second);
  const std::vector<MappedBytes::Block> blocks = third.release();
  EXPECT_EQ(third.size(), 0u);
  std::size_t total = 0;
  for (const auto& block : blocks) {
    total += block.size;
    MappedBytes::free_block(block.owner);
  }
  EXPECT_EQ(total, std::size_t{3} << 20);
}

}  // namespace
}  // namespace quor::runtime
