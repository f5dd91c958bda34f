#pragma once
// Starting a child: the posix_spawn half of the child-process module, without any waiting.

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

#include "runtime/process/child_process.h"

namespace quor::runtime::process::detail {

// A file descriptor closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct SpawnedChild {
  pid_t pid = -1;  // also the id of the child's process group
  UniqueFd pidfd;
  UniqueFd stdin_fd;  // the writing end; absent when stdin is /dev/null
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// The "NAME=value" entries the child gets: the runtime's environment minus `spec.env_removed`,
// with `spec.env_overlay` on top. EINVAL for an overlay name that is empty or holds '=' or NUL.
std::error_code child_environment(const ChildSpec& spec, std::vector<std::string>& entries);

// Starts the child in a new process group with its pipes. On failure nothing is left running.
std::error_code spawn_child(const ChildSpec& spec, SpawnedChild& child);

}  // namespace quor::runtime::process::detail
