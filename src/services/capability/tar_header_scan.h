#pragma once
// The raw header blocks of a package archive's tar stream. The tar reader folds some entry kinds
// away: it reports contiguous files and unknown type flags as regular files, and steps over
// volume headers and global extended headers without delivering them. This scan reads the same
// decompressed stream a second time, at the offsets where the reader found its headers, so that
// every type flag in the archive can be judged. Blocking: run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/capability/gzip_file_stream.h"

namespace quor::runtime::capability {

// One header block: its type flag and the path stored in the block itself.
struct RawTarHeader {
  char type_flag = '0';
  std::string name;
};

// The headers from one offset up to and including the first that describes an entry.
struct TarHeaderChain {
  // Volume headers ('V') and global extended headers ('g') on the way, which the reader never
  // delivers. Per-entry extensions (pax 'x', long names 'L' and 'K') are left out: they only
  // describe the entry after them.
  std::vector<RawTarHeader> skipped;
  // The entry's own type flag (a NUL flag reads as '0'); none at the end of the archive.
  std::optional<char> type_flag;
};

class TarHeaderScan {
 public:
  ~TarHeaderScan();
  TarHeaderScan(const TarHeaderScan&) = delete;
  TarHeaderScan& operator=(const TarHeaderScan&) = delete;

  // Opens the archive file as one decompressed byte stream; the failure text otherwise.
  static std::unique_ptr<TarHeaderScan> open(const std::filesystem::path& path, std::string& error);

  // The chain that begins `offset` bytes into the decompressed stream, where the tar reader found
  // a header (or the end of the archive): the blocks there are headers the reader has already
  // checked. Offsets must not go back from call to call. The end of the stream or a block of
  // zeros ends the chain without a type flag; `error` is set only when the stream cannot be read.
  TarHeaderChain chain_at(std::uint64_t offset, std::string& error);

  // The decompressed stream read here, for its limit, its stop and its count.
  GzipFileStream& stream() noexcept { return *stream_; }

 private:
  TarHeaderScan() = default;
  // Reads exactly `size` bytes at the current position (or discards them when `out` is null);
  // false at the end of the stream or on a read failure (then `failure_` says why).
  bool read(char* out, std::uint64_t size);

  std::unique_ptr<GzipFileStream> stream_;
  std::uint64_t position_ = 0;
  // The rest of the block the reader handed out last.
  const char* current_ = nullptr;
  const char* current_end_ = nullptr;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace quor::runtime::capability
