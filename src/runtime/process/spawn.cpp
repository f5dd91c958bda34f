#include "runtime/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

extern char** environ;

namespace quor::runtime::process::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }
std::error_code last_error() { return os_error(errno); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps a pipe end above the standard streams, so that the child's dup2 onto 0, 1 and 2 never
// overwrites an end still to be duplicated (possible when the runtime runs with a standard stream
// closed and pipe2 hands out that number).
std::error_code lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return last_error();
  fd = UniqueFd(lifted);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec, so that a child started concurrently from another thread never inherits it.
std::error_code make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  if (auto ec = lift_above_stdio(pipe.read)) return ec;
  return lift_above_stdio(pipe.write);
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { ::posix_spawnattr_init(&attributes_); }
  ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The child's standard streams: stdin from the input pipe or /dev/null, stdout and stderr into
// their pipes, then the working directory. Returns an error number.
int prepare_files(const ChildSpec& spec, const Pipe& in, const Pipe& out, const Pipe& err,
                  posix_spawn_file_actions_t* actions) {
  int rc = spec.input ? ::posix_spawn_file_actions_adddup2(actions, in.read.get(), STDIN_FILENO)
                      : ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null",
                                                           O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, err.write.get(), STDERR_FILENO);
  if (rc == 0 && !spec.working_dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions, spec.working_dir.c_str());
  }
  return rc;
}

// A process group of its own, so the whole tree can be killed at once; no blocked signals; and
// SIGPIPE back to its default, since an ignored disposition would survive the exec.
int prepare_attributes(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t pipe_only;
  ::sigemptyset(&none);
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  int rc = ::posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes, &pipe_only);
  return rc;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::error_code child_environment(const ChildSpec& spec, std::vector<std::string>& entries) {
  for (const auto& [name, value] : spec.env_overlay) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return os_error(EINVAL);
    }
  }
  auto overlaid = [&spec](std::string_view name) {
    return std::any_of(spec.env_overlay.begin(), spec.env_overlay.end(),
                       [name](const auto& variable) { return variable.first == name; });
  };
  auto removed = [&spec](std::string_view name) {
    return std::find(spec.env_removed.begin(), spec.env_removed.end(), name) !=
           spec.env_removed.end();
  };
  entries.clear();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = entry_name(text);
    if (!removed(name) && !overlaid(name)) entries.emplace_back(text);
  }
  const std::size_t first_overlay = entries.size();
  for (const auto& [name, value] : spec.env_overlay) {
    std::string entry = name + "=" + value;
    auto same =
        std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(first_overlay), entries.end(),
                     [&name](const std::string& e) { return entry_name(e) == name; });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return {};
}

std::error_code spawn_child(const ChildSpec& spec, SpawnedChild& child) {
  // A NUL byte would silently cut an argument short in the child.
  if (spec.argv.empty() || std::any_of(spec.argv.begin(), spec.argv.end(), has_nul) ||
      has_nul(spec.working_dir)) {
    return os_error(EINVAL);
  }
  std::vector<std::string> environment;
  if (auto ec = child_environment(spec, environment)) return ec;
  std::vector<std::string> arguments = spec.argv;
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  Pipe in;
  Pipe out;
  Pipe err;
  if (spec.input) {
    if (auto ec = make_pipe(in)) return ec;
  }
  if (auto ec = make_pipe(out)) return ec;
  if (auto ec = make_pipe(err)) return ec;

  FileActions actions;
  Attributes attributes;
  if (int rc = prepare_files(spec, in, out, err, actions.get())) return os_error(rc);
  if (int rc = prepare_attributes(attributes.get())) return os_error(rc);

  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                              envp.data())) {
    return os_error(rc);
  }
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::error_code ec = last_error();
    // Without a pidfd there is nothing to wait on asynchronously; the group is killed, and the
    // leader, dead within moments, is reaped here so that no zombie is left.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ec;
  }
  child.pid = pid;
  child.pidfd = UniqueFd(pidfd);
  child.stdin_fd = std::move(in.write);
  child.stdout_fd = std::move(out.read);
  child.stderr_fd = std::move(err.read);
  return {};
}

}  // namespace quor::runtime::process::detail
