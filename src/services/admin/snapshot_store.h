#pragma once
// The snapshot files: "data/snapshots/<snapshot id>.json" under the process's working directory.
// Files are only ever read and written inside that directory: ids that could leave it are
// refused before any path is formed, and no symbolic link is followed at the file itself. Only a
// regular file is read or written: anything else at the name (a FIFO, a device, a directory) is a
// failure found without waiting on it. File work runs on the runtime's blocking pool so that no
// runtime worker waits on the disk.

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quor::runtime::admin {

std::filesystem::path snapshot_dir();

// False for an empty id and for one holding "/", "\", ".." or a NUL byte; anything else,
// spaces included, is a usable file name stem.
bool is_usable_snapshot_id(std::string_view snapshot_id);

// Only for ids that passed is_usable_snapshot_id.
std::filesystem::path snapshot_path(std::string_view snapshot_id);

// A file operation's failure text, or its result.
struct FileFailure {
  std::string text;
};
template <typename T>
using FileResult = std::variant<T, FileFailure>;

// Creates the directory with its parents (success when it exists).
asio::awaitable<FileResult<std::monostate>> create_snapshot_dir(const asio::any_io_executor& pool);
// Creates (mode 0600) or truncates the file and writes `bytes` whole.
asio::awaitable<FileResult<std::monostate>> write_snapshot_file(
    const asio::any_io_executor& pool, std::filesystem::path path, std::string bytes);
asio::awaitable<FileResult<std::string>> read_snapshot_file(const asio::any_io_executor& pool,
                                                           std::filesystem::path path);

}  // namespace quor::runtime::admin
