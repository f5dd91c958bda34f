/*
 * Reads a gzip file through a fixed input buffer and zlib's inflate, handing on decompressed
 * blocks. open makes the descriptor, two 64 KiB buffers and the inflate state, then probes the
 * first four bytes to set is_gzip. read loops until it has bytes to hand on. Each round it checks
 * the stop token, starts a member when the buffered input shows a header, refills input, caps the
 * output window by the limit and inflates. A member's end sends it back to probing, and input that
 * is not a header ends the stream. fill moves unread input to the buffer's front before reading
 * more. Every failure is kept in failure_, so later reads return nothing.
 */
#include "services/capability/gzip_file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/capability/package_fs.h"

namespace quor::runtime::capability {

namespace {

// Magic, method and flags: the bytes that show a member header.
constexpr std::size_t kGzipHeaderProbeBytes = 4;

}  // namespace

GzipFileStream::~GzipFileStream() {
  // inflateEnd is called only after a successful inflateInit2, which zs_ready_ records.
  if (zs_ready_) inflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<GzipFileStream> GzipFileStream::open(const std::filesystem::path& path,
                                                     std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open archive " + display_path(path) + ": " + system_error_text(errno);
    return nullptr;
  }
  std::unique_ptr<GzipFileStream> stream(new GzipFileStream());
  stream->fd_ = fd;
  stream->in_.resize(kArchiveReadBlockBytes);
  stream->out_.resize(kArchiveReadBlockBytes);
  // 16 + window bits: the gzip wrapper, whose trailer zlib checks against the data.
  if (inflateInit2(&stream->zs_, 16 + MAX_WBITS) != Z_OK) {
    // A failed init still returns a stream: its failure text is set and zs_ready_ stays false, so
    // read yields nothing and the caller meets the failure there rather than from open.
    stream->failure_ = system_error_text(ENOMEM);
    return stream;
  }
  stream->zs_ready_ = true;
  // A file shorter than four bytes, or a read error, leaves is_gzip false.
  if (stream->fill(kGzipHeaderProbeBytes)) stream->is_gzip_ = stream->at_member_header();
  return stream;
}

bool GzipFileStream::fill(std::size_t wanted) {
  // Unread bytes move to the front so the whole free tail of the buffer can be read into; next_in
  // is reset to match just below.
  if (zs_.avail_in > 0 && zs_.next_in != in_.data()) {
    std::memmove(in_.data(), zs_.next_in, zs_.avail_in);
  }
  zs_.next_in = in_.data();
  while (zs_.avail_in < wanted && !file_ended_) {
    const ssize_t got = ::read(fd_, in_.data() + zs_.avail_in, in_.size() - zs_.avail_in);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_ = system_error_text(errno);
      return false;
    }
    // A zero-byte read marks the end of the file; the loop then stops with fewer than `wanted`
    // bytes, which is not an error here.
    if (got == 0) file_ended_ = true;
    zs_.avail_in += static_cast<uInt>(got);
  }
  return true;
}

bool GzipFileStream::at_member_header() const noexcept {
  const unsigned char* p = zs_.next_in;
  return zs_.avail_in >= kGzipHeaderProbeBytes && p[0] == 0x1f && p[1] == 0x8b && p[2] == 8 &&
         (p[3] & 0xe0) == 0;
}

std::string_view GzipFileStream::read() {
  while (!ended_ && failure_.empty() && zs_ready_) {
    if (stop_ != nullptr && stop_->is_cancelled()) {
      failure_ = "reading stopped";
      stopped_ = true;
      break;
    }
    // Between members: if the next four bytes are not a header, including at end of file, the
    // stream ends without failure and the trailing bytes are ignored.
    if (!in_member_) {
      if (!fill(kGzipHeaderProbeBytes)) break;
      if (!at_member_header()) {
        ended_ = true;
        break;
      }
      // Clears the state for the new member while keeping the gzip window setting given at open.
      inflateReset(&zs_);
      in_member_ = true;
    }
    if (zs_.avail_in == 0) {
      // Inflate needs input; when none arrives, the file ended inside a member.
      if (!fill(1)) break;
      if (zs_.avail_in == 0) {
        failure_ = "truncated gzip input";
        break;
      }
    }
    // Catches a limit lowered below what was already handed on, before anything more is inflated.
    if (decompressed_ > limit_) {
      failure_ = "decompressed size limit reached";
      over_limit_ = true;
      break;
    }
    // Room for one byte past the limit, so that a stream with more shows it without inflating
    // further; at the limit exactly, a member can still reach its end.
    const std::uint64_t left = limit_ - decompressed_;
    zs_.next_out = out_.data();
    zs_.avail_out =
        left >= out_.size() ? static_cast<uInt>(out_.size()) : static_cast<uInt>(left + 1);
    const uInt offered = zs_.avail_out;
    const int r = inflate(&zs_, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      in_member_ = false;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      failure_ =
          std::string("gzip decompression failed: ") + (zs_.msg != nullptr ? zs_.msg : zError(r));
      break;
    }
    const std::size_t produced = offered - zs_.avail_out;
    decompressed_ += produced;
    if (decompressed_ > limit_) {
      failure_ = "decompressed size limit reached";
      over_limit_ = true;
      break;
    }
    // A round that produces nothing loops on, since an empty view would read as the end of the
    // stream.
    if (produced > 0) return {reinterpret_cast<const char*>(out_.data()), produced};
  }
  return {};
}

bool GzipFileStream::drain() {
  // read returns empty both at the end and on failure; the failure text tells them apart.
  while (!read().empty()) {
  }
  return failure_.empty();
}

}  // namespace quor::runtime::capability
