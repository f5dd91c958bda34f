#pragma once
// Bytes of a reply that can run to many megabytes, written in blocks of their own. A large block
// is mapped straight from the system, so freeing it unmaps it at once, on whichever thread lets
// it go: the memory is back with the system with no allocator lock taken and no heap trim.
// Small blocks come from the heap, where they cost less than a mapping.

#include <google/protobuf/io/zero_copy_stream.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::runtime {

class MappedBytes {
 public:
  // A block's written bytes. `owner` frees the whole block through `free_block`.
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    void* owner = nullptr;
  };

  MappedBytes() = default;
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::size_t size() const;
  const std::vector<Block>& blocks() const { return blocks_; }
  // The bytes in one string (for small replies and tests).
  std::string to_string() const;

  // Hands the blocks over, leaving this empty: each is then freed by `free_block(owner)`.
  std::vector<Block> release();
  static void free_block(void* owner);

 private:
  friend class MappedBytesOutput;
  std::vector<Block> blocks_;
};

// Fills MappedBytes through protobuf's output streams. Blocks grow from 16 KiB to 4 MiB, so a
// small reply costs one small heap block and a large one a few dozen mappings. Throws
// std::bad_alloc when no block can be had.
class MappedBytesOutput final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  MappedBytesOutput() = default;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override { return written_; }

  // The bytes written so far; this starts over empty. Destroy or trim any CodedOutputStream over
  // this first, so that it has handed back what it did not use.
  MappedBytes finish();

 private:
  MappedBytes bytes_;
  // Room of the last block, of which `bytes_.blocks_.back().size` is handed out.
  std::size_t room_ = 0;
  std::size_t next_room_ = 0;
  int64_t written_ = 0;
};

}  // namespace quor::runtime
