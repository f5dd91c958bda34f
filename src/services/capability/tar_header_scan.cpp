/*
 * Reads the raw tar header blocks of a decompressed archive stream, moving forward only. open
 * wraps a GzipFileStream. read takes buffers from that stream as needed, copies or discards bytes,
 * and advances position_; when the stream yields nothing, it keeps the stream's failure text.
 * chain_at skips ahead to an offset and then reads 512-byte blocks, stepping over each extension's
 * padded data, until a block names an entry or the archive ends. Bytes already consumed are not
 * kept, so offsets must not decrease between calls.
 */
#include "services/capability/tar_header_scan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quor::runtime::capability {

namespace {

constexpr std::size_t kBlock = 512;

// Field offsets of a ustar header block.
constexpr std::size_t kNameAt = 0, kNameLen = 100;
constexpr std::size_t kSizeAt = 124, kSizeLen = 12;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixLen = 155;

// The field up to its first NUL, or all `len` bytes when it has none, so an unterminated 100-byte
// name is kept whole.
std::string_view field(const char* block, std::size_t at, std::size_t len) {
  const char* begin = block + at;
  return {begin, static_cast<std::size_t>(std::find(begin, begin + len, '\0') - begin)};
}

// A size field read as leniently as the tar reader reads it: the base-256 form of large values,
// or octal digits after leading blanks, up to the first other character.
std::uint64_t parse_size(const char* block) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(block + kSizeAt);
  std::uint64_t value = 0;
  // The high bit marks the big-endian base-256 form: the low 6 bits of the first byte, then the
  // next 11 bytes.
  if ((bytes[0] & 0x80) != 0) {
    if ((bytes[0] & 0x40) != 0) return 0;  // negative
    value = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < kSizeLen; ++i) {
      // The check comes before the shift, so a value too large becomes UINT64_MAX. chain_at's
      // padding then wraps to 0 (UINT64_MAX % 512 is 511, so 1 is added) and is refused.
      if (value > (UINT64_MAX >> 8)) return UINT64_MAX;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < kSizeLen && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
  // Digits stop at the first non-octal byte; "00000001750" gives 1000.
  for (; i < kSizeLen && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return UINT64_MAX;
    value = (value << 3) | static_cast<std::uint64_t>(bytes[i] - '0');
  }
  return value;
}

bool all_zero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == '\0'; });
}

std::string header_name(const char* block) {
  std::string name(field(block, kNameAt, kNameLen));
  // Only the POSIX form has a prefix field; old GNU headers keep other data there.
  if (std::memcmp(block + kMagicAt, "ustar\0", 6) == 0) {
    const std::string_view prefix = field(block, kPrefixAt, kPrefixLen);
    // Prefix "a/b" and name "c.txt" give "a/b/c.txt".
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

}  // namespace

TarHeaderScan::~TarHeaderScan() = default;

std::unique_ptr<TarHeaderScan> TarHeaderScan::open(const std::filesystem::path& path,
                                                   std::string& error) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TarHeaderScan> scan(new TarHeaderScan());
  scan->stream_ = GzipFileStream::open(path, error);
  if (!scan->stream_) return nullptr;
  if (!scan->stream_->failure().empty()) {
    error = scan->stream_->failure();
    return nullptr;
  }
  return scan;
}

bool TarHeaderScan::read(char* out, std::uint64_t size) {
  while (size > 0) {
    if (current_ == current_end_) {
      if (ended_) return false;
      const std::string_view data = stream_->read();
      // An empty read ends the stream for good. failure_ takes the stream's text, which may be
      // empty at a clean end.
      if (data.empty()) {
        failure_ = stream_->failure();
        ended_ = true;
        return false;
      }
      current_ = data.data();
      current_end_ = current_ + data.size();
      continue;
    }
    // The minimum is taken in 64 bits before narrowing, so a large discard is not truncated.
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, static_cast<std::uint64_t>(current_end_ - current_)));
    if (out != nullptr) {
      std::memcpy(out, current_, take);
      out += take;
    }
    current_ += take;
    position_ += take;
    size -= take;
  }
  return true;
}

TarHeaderChain TarHeaderScan::chain_at(std::uint64_t offset, std::string& error) {
  TarHeaderChain chain;
  // Bytes before position_ are gone, so an earlier offset fails with whatever failure_ holds.
  if (offset < position_ || !read(nullptr, offset - position_)) {
    error = failure_;
    return chain;
  }
  char block[kBlock];
  while (read(block, kBlock)) {
    if (all_zero(block)) return chain;
    const char flag = block[kTypeAt] == '\0' ? '0' : block[kTypeAt];
    const bool extension = flag == 'x' || flag == 'L' || flag == 'K';
    const bool skipped = flag == 'g' || flag == 'V';
    if (!extension && !skipped) {
      chain.type_flag = flag;
      return chain;
    }
    if (skipped) chain.skipped.push_back({flag, header_name(block)});
    const std::uint64_t size = parse_size(block);
    // Rounds up to whole blocks: a size of 700 becomes 1024, and 1024 stays 1024.
    const std::uint64_t padded = size + (kBlock - size % kBlock) % kBlock;
    // A padded size smaller than the size means the addition wrapped.
    if (padded < size || !read(nullptr, padded)) break;
  }
  error = failure_;
  return chain;
}

}  // namespace quor::runtime::capability
