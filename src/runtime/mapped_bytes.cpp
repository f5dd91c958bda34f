/*
 * Holds written bytes in a list of separately allocated blocks whose room grows from 16 KiB to at
 * most 4 MiB. new_block puts a BlockHead in the first 64 bytes of each allocation, so that
 * free_block can tell a private mapping from heap memory; any block whose total length reaches 256
 * KiB is mapped. MappedBytesOutput hands out the unused room of the last block through Next and
 * BackUp, and finish moves the blocks into a MappedBytes that frees them when it is destroyed.
 */
#include "runtime/mapped_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace quor::runtime {

namespace {

constexpr std::size_t kFirstRoom = 16 << 10;
constexpr std::size_t kLargestRoom = 4 << 20;
// From this size on a block is a mapping of its own; below it, heap memory is cheaper.
constexpr std::size_t kMapFrom = 256 << 10;

// What a block records of itself ahead of its bytes, so that its data pointer's owner alone
// frees it.
struct BlockHead {
  std::size_t length;
  bool mapped;
};
constexpr std::size_t kHeadRoom = 64;
static_assert(sizeof(BlockHead) <= kHeadRoom);

MappedBytes::Block new_block(std::size_t room) {
  const std::size_t length = kHeadRoom + room;
  const bool mapped = length >= kMapFrom;
  void* owner = nullptr;
  if (mapped) {
    owner = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (owner == MAP_FAILED) throw std::bad_alloc();
  } else {
    owner = ::operator new(length);
  }
  new (owner) BlockHead{length, mapped};
  return MappedBytes::Block{static_cast<char*>(owner) + kHeadRoom, 0, owner};
}

}  // namespace

MappedBytes::MappedBytes(MappedBytes&& other) noexcept : blocks_(std::move(other.blocks_)) {
  // Clearing the source ensures its destructor frees none of the moved blocks.
  other.blocks_.clear();
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    for (const Block& block : blocks_) free_block(block.owner);
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  for (const Block& block : blocks_) free_block(block.owner);
}

std::size_t MappedBytes::size() const {
  std::size_t total = 0;
  for (const Block& block : blocks_) total += block.size;
  return total;
}

std::string MappedBytes::to_string() const {
  std::string out;
  out.reserve(size());
  for (const Block& block : blocks_) out.append(block.data, block.size);
  return out;
}

std::vector<MappedBytes::Block> MappedBytes::release() { return std::exchange(blocks_, {}); }

void MappedBytes::free_block(void* owner) {
  // The head sits at the start of the allocation itself and tells which call frees it.
  const BlockHead head = *static_cast<const BlockHead*>(owner);
  if (head.mapped) {
    ::munmap(owner, head.length);
  } else {
    ::operator delete(owner);
  }
}

bool MappedBytesOutput::Next(void** data, int* size) {
  std::vector<MappedBytes::Block>& blocks = bytes_.blocks_;
  // A new block is made only when none exists or the last one is full; after a BackUp the rest of
  // the same block is handed out again.
  if (blocks.empty() || blocks.back().size == room_) {
    // Room doubles from 16 KiB up to a 4 MiB cap; with the 64-byte head added, the fifth block
    // (256 KiB) is the first one mapped.
    next_room_ = next_room_ == 0 ? kFirstRoom : std::min(next_room_ * 2, kLargestRoom);
    // Reserving first means a failed growth throws before new_block allocates, so push_back cannot
    // lose a fresh block.
    blocks.reserve(blocks.size() + 1);
    blocks.push_back(new_block(next_room_));
    room_ = next_room_;
  }
  MappedBytes::Block& last = blocks.back();
  *data = last.data + last.size;
  *size = static_cast<int>(room_ - last.size);
  written_ += *size;
  // The whole remaining room counts as written until BackUp gives back the unused tail.
  last.size = room_;
  return true;
}

void MappedBytesOutput::BackUp(int count) {
  bytes_.blocks_.back().size -= static_cast<std::size_t>(count);
  written_ -= count;
}

MappedBytes MappedBytesOutput::finish() {
  MappedBytes out = std::move(bytes_);
  // A block left empty by BackUp is no use to a reader.
  if (!out.blocks_.empty() && out.blocks_.back().size == 0) {
    MappedBytes::free_block(out.blocks_.back().owner);
    out.blocks_.pop_back();
  }
  room_ = 0;
  next_room_ = 0;
  written_ = 0;
  return out;
}

}  // namespace quor::runtime
