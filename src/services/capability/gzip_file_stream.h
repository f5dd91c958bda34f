#pragma once
// A gzip file read as its decompressed bytes, through zlib. Each member's CRC-32 and length are
// checked when its end is reached, and a file that ends inside a member is a failure: the stream
// is only whole once read to its end. Members follow one another as gzip(1) reads them; bytes
// after the last member that do not begin another are ignored. The bytes it hands on can be
// capped, and its reading can be stopped from another thread: a package's stream is never read
// further than its limits allow, nor after its caller has gone. Blocking: run on the blocking
// pool.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::capability {

// The size of the reads from a package archive file, and of the decompressed blocks handed on.
inline constexpr std::size_t kArchiveReadBlockBytes = 64 * 1024;

class GzipFileStream {
 public:
  ~GzipFileStream();
  GzipFileStream(const GzipFileStream&) = delete;
  GzipFileStream& operator=(const GzipFileStream&) = delete;

  // Only opening the file fails here ("open archive <path>: <error>").
  static std::unique_ptr<GzipFileStream> open(const std::filesystem::path& path,
                                              std::string& error);

  // Whether the file begins with a gzip member header: the magic bytes, the deflate method and
  // no reserved flag bit.
  bool is_gzip() const noexcept { return is_gzip_; }

  // At most `bytes` decompressed bytes in all are handed on: a stream with more fails with
  // "decompressed size limit reached" (and `over_limit`) as soon as one byte past the limit has
  // come out. Lowering the limit below what was already handed on fails the next read.
  void set_limit(std::uint64_t bytes) noexcept { limit_ = bytes; }
  std::uint64_t limit() const noexcept { return limit_; }
  // Reading fails with "reading stopped" (and `stopped`) at the next block once `stop` is
  // cancelled. The token must outlive the stream.
  void stop_on(const sync::ShutdownToken* stop) noexcept { stop_ = stop; }

  // The next decompressed bytes, valid until the next call; empty at the end of the stream and on
  // a failure (then `failure` says why). Nothing is read once the stream has failed.
  std::string_view read();
  // Reads and discards the rest of the stream; false when it fails.
  bool drain();
  // Why the stream failed ("truncated gzip input", "gzip decompression failed: <zlib's text>",
  // the limit or the stop above, or the error of reading the file); empty while it has not.
  const std::string& failure() const noexcept { return failure_; }
  bool over_limit() const noexcept { return over_limit_; }
  bool stopped() const noexcept { return stopped_; }
  // The decompressed bytes handed on so far.
  std::uint64_t decompressed() const noexcept { return decompressed_; }

 private:
  GzipFileStream() = default;
  // Keeps at least `wanted` unread input bytes buffered unless the file ends first; false on a
  // read failure.
  bool fill(std::size_t wanted);
  bool at_member_header() const noexcept;

  int fd_ = -1;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
  bool file_ended_ = false;
  bool in_member_ = false;
  bool ended_ = false;
  bool is_gzip_ = false;
  bool over_limit_ = false;
  bool stopped_ = false;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t decompressed_ = 0;
  const sync::ShutdownToken* stop_ = nullptr;
  std::string failure_;
};

}  // namespace quor::runtime::capability
