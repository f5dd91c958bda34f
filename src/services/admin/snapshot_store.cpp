/*
 * Does the snapshot file work away from the runtime's workers. Each public call wraps a blocking
 * POSIX routine in a lambda and spawns it on the given pool executor. The awaiting coroutine
 * resumes once the routine finishes, with every outcome folded into a FileResult. Reads and writes
 * both open through one helper, so both refuse symbolic links and non-regular files by the same
 * rules.
 */
#include "services/admin/snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quor::runtime::admin {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A task that throws reads as "background task failed".
template <typename T>
asio::awaitable<FileResult<T>> run_work(std::function<FileResult<T>()> work) {
  // Starting from the failure means any exception thrown by `work`, allocation failure included,
  // yields this text instead of reaching the awaiting call.
  FileResult<T> result = FileFailure{"background task failed"};
  try {
    result = work();
  } catch (...) {
    // `result` keeps the failure text.
  }
  co_return result;
}

// Runs `work` on the blocking pool; the caller resumes on its own executor.
template <typename T>
asio::awaitable<FileResult<T>> on_file_pool(const asio::any_io_executor& pool,
                                            std::function<FileResult<T>()> work) {
  return asio::co_spawn(pool, run_work<T>(std::move(work)), asio::use_awaitable);
}

// Opens without blocking (a FIFO or a device at the name must not hold a pool thread in open())
// and keeps the descriptor only for a regular file.
FileResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link; O_NONBLOCK only
  // matters for the open itself, since reads and writes on regular files do not block on it.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return FileFailure{errno_text(errno)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return FileFailure{errno_text(err)};
  }
  // A directory opened read-only succeeds at open and is refused only here, with its descriptor
  // closed first.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return FileFailure{"not a regular file"};
  }
  return fd;
}

FileResult<std::monostate> write_all(const std::filesystem::path& path, const std::string& bytes) {
  // Created private to the runtime's user, like the audit files; truncated only once it is
  // known to be a regular file.
  const auto opened = open_regular(path, O_WRONLY | O_CREAT, 0600);
  if (const auto* failure = std::get_if<FileFailure>(&opened)) return *failure;
  const int fd = std::get<int>(opened);
  // Truncating only after the type check means an existing FIFO or device is never truncated, and
  // a shorter snapshot written over a longer one leaves no trailing bytes.
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return FileFailure{errno_text(err)};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A partial write advances `done` and loops; an interrupted call retries the same remaining
    // slice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return FileFailure{errno_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can report a delayed write error, so its failure counts as a failed write.
  if (::close(fd) != 0) return FileFailure{errno_text(errno)};
  return std::monostate{};
}

FileResult<std::string> read_all(const std::filesystem::path& path) {
  const auto opened = open_regular(path, O_RDONLY);
  if (const auto* failure = std::get_if<FileFailure>(&opened)) return *failure;
  const int fd = std::get<int>(opened);
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return FileFailure{errno_text(err)};
    }
    // Reads to end of file in 8 KiB pieces; an empty file yields an empty string rather than a
    // failure.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::filesystem::path snapshot_dir() { return std::filesystem::path("data") / "snapshots"; }

bool is_usable_snapshot_id(std::string_view snapshot_id) {
  // Example: "snap.v1" passes, "a..b" fails on "..", and "x/y" fails on "/"; a lone "." passes and
  // maps to "data/snapshots/..json", which stays inside the directory.
  return !snapshot_id.empty() && snapshot_id.find('/') == std::string_view::npos &&
         snapshot_id.find('\\') == std::string_view::npos &&
         snapshot_id.find("..") == std::string_view::npos &&
         snapshot_id.find('\0') == std::string_view::npos;
}

std::filesystem::path snapshot_path(std::string_view snapshot_id) {
  return snapshot_dir() / (std::string(snapshot_id) + ".json");
}

asio::awaitable<FileResult<std::monostate>> create_snapshot_dir(const asio::any_io_executor& pool) {
  return on_file_pool<std::monostate>(pool, []() -> FileResult<std::monostate> {
    std::error_code ec;
    // No error is set when the path already exists as a directory, so repeated snapshots reuse it.
    std::filesystem::create_directories(snapshot_dir(), ec);
    if (ec) return FileFailure{ec.message()};
    return std::monostate{};
  });
}

asio::awaitable<FileResult<std::monostate>> write_snapshot_file(
    const asio::any_io_executor& pool, std::filesystem::path path, std::string bytes) {
  return on_file_pool<std::monostate>(
      pool, [path = std::move(path), bytes = std::move(bytes)] { return write_all(path, bytes); });
}

asio::awaitable<FileResult<std::string>> read_snapshot_file(const asio::any_io_executor& pool,
                                                           std::filesystem::path path) {
  return on_file_pool<std::string>(pool, [path = std::move(path)] { return read_all(path); });
}

}  // namespace quor::runtime::admin
