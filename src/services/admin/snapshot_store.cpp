#include "services/admin/snapshot_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quor::runtime::admin {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Snapshot files are small and rare; two threads keep a slow disk off the runtime's workers.
asio::thread_pool& file_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Runs `work` on the file pool and resumes the caller on its own executor with the result; a
// task that throws reads as "background task failed".
template <typename T>
asio::awaitable<FileResult<T>> on_file_pool(std::function<FileResult<T>()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(FileResult<T>)>(
      [](auto handler, std::function<FileResult<T>()> work) {
        auto home = asio::get_associated_executor(handler);
        asio::post(file_pool(), [work = std::move(work), handler = std::move(handler),
                                 home = std::move(home)]() mutable {
          FileResult<T> result = FileFailure{"background task failed"};
          try {
            result = work();
          } catch (...) {
            // `result` keeps the failure text.
          }
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

FileResult<std::monostate> write_all(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FileFailure{errno_text(errno)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return FileFailure{errno_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return FileFailure{errno_text(errno)};
  return std::monostate{};
}

FileResult<std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileFailure{errno_text(errno)};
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
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::filesystem::path snapshot_dir() { return std::filesystem::path("data") / "snapshots"; }

bool is_usable_snapshot_id(std::string_view snapshot_id) {
  return !snapshot_id.empty() && snapshot_id.find('/') == std::string_view::npos &&
         snapshot_id.find('\\') == std::string_view::npos &&
         snapshot_id.find("..") == std::string_view::npos &&
         snapshot_id.find('\0') == std::string_view::npos;
}

std::filesystem::path snapshot_path(std::string_view snapshot_id) {
  return snapshot_dir() / (std::string(snapshot_id) + ".json");
}

asio::awaitable<FileResult<std::monostate>> create_snapshot_dir() {
  return on_file_pool<std::monostate>([]() -> FileResult<std::monostate> {
    std::error_code ec;
    std::filesystem::create_directories(snapshot_dir(), ec);
    if (ec) return FileFailure{ec.message()};
    return std::monostate{};
  });
}

asio::awaitable<FileResult<std::monostate>> write_snapshot_file(std::filesystem::path path,
                                                                std::string bytes) {
  return on_file_pool<std::monostate>(
      [path = std::move(path), bytes = std::move(bytes)] { return write_all(path, bytes); });
}

asio::awaitable<FileResult<std::string>> read_snapshot_file(std::filesystem::path path) {
  return on_file_pool<std::string>([path = std::move(path)] { return read_all(path); });
}

}  // namespace quor::runtime::admin
