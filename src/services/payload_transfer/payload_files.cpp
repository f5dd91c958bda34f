#include "services/payload_transfer/payload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <utility>

#include "runtime/private_dir.h"

namespace quor::runtime::payload_transfer {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes the `bytes` bytes of `iov` at `offset`; the errno of a failure, else 0.
int write_all_at(int fd, std::vector<iovec>& iov, std::size_t bytes, std::int64_t offset) {
  std::size_t first = 0;
  while (bytes > 0) {
    const ssize_t n =
        ::pwritev(fd, iov.data() + first, static_cast<int>(iov.size() - first), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // A short write: skip what was written and go on with the rest.
    auto left = static_cast<std::size_t>(n);
    bytes -= left;
    offset += n;
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

fs::path temp_payload_path(const fs::path& dir, std::string_view upload_id) {
  return dir / (".tmp-" + std::string(upload_id));
}

fs::path stored_payload_path(const fs::path& dir, std::string_view payload_id) {
  return dir / (std::string(payload_id) + ".bin");
}

FileError ensure_store_dir(const fs::path& dir, const fs::path& temp_dir, bool is_default) {
  return ensure_private_dir(dir, temp_dir, is_default);
}

FileError rename_payload(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  return std::nullopt;
}

void remove_payload_file(const fs::path& path) noexcept { ::unlink(path.c_str()); }

UploadFile::UploadFile(fs::path path) : path_(std::move(path)) {}

// Reached with the file still owned only when an upload is torn down mid-way (its call ended
// with an exception or the runtime is stopping); the handler's own paths discard on the pool.
UploadFile::~UploadFile() {
  if (owned_) discard();
}

FileError UploadFile::create() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return errno_text(errno);
  owned_ = true;
  return std::nullopt;
}

FileError UploadFile::write(const std::vector<UploadChunk>& chunks) {
  std::vector<iovec> run;
  std::size_t at = 0;
  while (at < chunks.size()) {
    // The chunks from `at` on that follow each other without a gap, in one pwritev.
    run.clear();
    const std::int64_t offset = chunks[at].offset;
    std::int64_t end = offset;
    std::size_t bytes = 0;
    while (at < chunks.size() && chunks[at].offset == end && run.size() < IOV_MAX) {
      const std::string& data = chunks[at].data;
      if (!data.empty()) run.push_back({const_cast<char*>(data.data()), data.size()});
      end += static_cast<std::int64_t>(data.size());
      bytes += data.size();
      ++at;
    }
    if (const int err = write_all_at(fd_, run, bytes, offset)) return errno_text(err);
  }
  return std::nullopt;
}

FileError UploadFile::finish() {
  const int fd = std::exchange(fd_, -1);
  // A file system that reports a lost write only at close must not pass for a stored payload.
  if (fd >= 0 && ::close(fd) != 0) return "flush failed: " + errno_text(errno);
  return std::nullopt;
}

void UploadFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (owned_) remove_payload_file(path_);
  owned_ = false;
}

PayloadFileReader::PayloadFileReader(fs::path path, int fd, std::int64_t start, std::int64_t end)
    : path_(std::move(path)), fd_(fd), pos_(start), end_(end) {}

PayloadFileReader::~PayloadFileReader() { ::close(fd_); }

std::variant<std::unique_ptr<PayloadFileReader>, Status> PayloadFileReader::open(
    const fs::path& path, std::int64_t start, std::int64_t end) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status(StatusCode::INTERNAL,
                  "failed to open payload file " + path.string() + ": " + errno_text(errno));
  }
  std::unique_ptr<PayloadFileReader> reader(new PayloadFileReader(path, fd, start, end));
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return Status(StatusCode::INTERNAL, "read failed: " + errno_text(errno));
  // Data is sent while the file is read, so a file that cannot hold the range must fail first.
  if (start < end && info.st_size < end) {
    reader->pos_ = std::max<std::int64_t>(start, info.st_size);
    return reader->truncated();
  }
  return reader;
}

Status PayloadFileReader::truncated() const {
  return Status(StatusCode::DATA_LOSS, "payload file truncated while streaming " + path_.string() +
                                           " (expected_end=" + std::to_string(end_) +
                                           ", actual_end=" + std::to_string(pos_) + ")");
}

std::variant<std::vector<PayloadChunk>, Status> PayloadFileReader::read_chunks(
    std::size_t max_chunks) {
  std::vector<PayloadChunk> chunks;
  while (pos_ < end_ && chunks.size() < max_chunks) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kDownloadChunkSize), end_ - pos_));
    std::string data(want, '\0');
    const ssize_t n = ::pread(fd_, data.data(), want, pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(StatusCode::INTERNAL, "read failed: " + errno_text(errno));
    }
    if (n == 0) return truncated();
    data.resize(static_cast<std::size_t>(n));
    const std::int64_t offset = pos_;
    pos_ += n;
    chunks.push_back(PayloadChunk{std::move(data), offset, pos_ >= end_});
  }
  return chunks;
}

}  // namespace quor::runtime::payload_transfer
