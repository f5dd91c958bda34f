#pragma once
// A gzip file read as its decompressed bytes, through zlib. Each member's CRC-32 and length are
// checked when its end is reached, and a file that ends inside a member is a failure: the stream
// is only whole once read to its end. Members follow one another as gzip(1) reads them; bytes
// after the last member that do not begin another are ignored. Blocking: run on the blocking pool.

#include <zlib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // The next decompressed bytes, valid until the next call; empty at the end of the stream and on
  // a failure (then `failure` says why). Nothing is read once the stream has failed.
  std::string_view read();
  // Reads and discards the rest of the stream; false when it fails.
  bool drain();
  // Why the stream failed ("truncated gzip input", "gzip decompression failed: <zlib's text>",
  // or the error of reading the file); empty while it has not.
  const std::string& failure() const noexcept { return failure_; }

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
  std::string failure_;
};

}  // namespace quor::runtime::capability
