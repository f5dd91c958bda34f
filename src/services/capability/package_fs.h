#pragma once
// File work of package layout done relative to directory descriptors. Below a directory the
// runtime chose (the install root, a staging directory), every component is reached with
// openat/mkdirat and never through a symbolic link, so that a link inside a tree cannot redirect
// a write or a removal to a place outside it. Directories are created private (0700). Functions
// report failures as errno values; callers turn them into their own texts. Blocking.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quor::runtime::capability {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

// A descriptor, or the errno value that kept it from opening.
struct FdResult {
  UniqueFd fd;
  int error = 0;
};

// The operating system's text for an errno value.
std::string system_error_text(int err);

// A path as texts show it: its bytes with ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Creates `dir` and its missing parents (new ones with mode 0700) by path and opens it. For the
// root the caller was given; nothing below it should be reached this way.
FdResult make_dirs(const std::filesystem::path& dir);

// Opens the directory `names` below `base` (each name one component), creating missing ones
// with mode 0700 when `create` is set. A component that is a symbolic link or not a directory
// fails (ELOOP or ENOTDIR).
FdResult open_dirs_at(int base, const std::vector<std::string>& names, bool create);

// Removes the entry `name` of the directory `parent`: a directory with everything below it, or a
// symbolic link itself (never what it points to). A regular file or other entry gives ENOTDIR.
// Returns 0 or errno (ENOENT when nothing is there).
int remove_tree_at(int parent, const std::string& name);

// Creates the file `name` in `dir` (it must not exist; a link there is not followed) and writes
// `bytes`. Returns 0 or errno.
int write_new_file_at(int dir, const std::string& name, std::string_view bytes);

// Copies the file `source` into a new file `name` in `dir`. Returns 0 or errno.
int copy_file_to_new_at(const std::filesystem::path& source, int dir, const std::string& name);

// Writes all of `size` bytes to `fd`, retrying short writes. Returns 0 or errno.
int write_all(int fd, const char* data, std::size_t size);

}  // namespace quor::runtime::capability
