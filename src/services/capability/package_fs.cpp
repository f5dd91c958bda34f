/*
 * Creates, opens and removes directories and writes new files with POSIX calls relative to
 * directory descriptors, returning errno values instead of throwing. UniqueFd closes descriptors
 * on every early return, so chains of openat calls can give up at any step without leaking.
 * remove_tree_at combines clear_files_until_subdir with a stack of names and directory identities.
 * It walks down one subdirectory at a time and climbs back through "..", checking each climb
 * against the identity recorded on the way down.
 */
#include "services/capability/package_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "runtime/text.h"

namespace quor::runtime::capability {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW makes openat fail on a symbolic link, and O_DIRECTORY makes it fail on anything that
// is not a directory; together they keep the walks below the chosen root.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kFileMode = 0666;

// Where a directory of the removal walk sits, so that climbing back through ".." can be checked
// to land in the directory that was left.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

bool same_dir(int fd, const DirIdentity& id) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

DirIdentity identity_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// Empties `dir` of everything but subdirectories; returns the name of the first subdirectory
// found (empty when none is left), or sets `err`.
std::string clear_files_until_subdir(int dir, int& err) {
  // The listing works on a duplicate because closedir closes the descriptor that fdopendir was
  // given; `dir` itself stays open for the caller.
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) {
    err = errno;
    return {};
  }
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    err = errno;
    ::close(listing_fd);
    return {};
  }
  ::rewinddir(listing);
  std::string subdir;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that is gone between readdir and fstatat was removed by someone else and counts
      // as done.
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // Stops at the first subdirectory so the caller can descend with only one directory open.
      // Files listed after it are cleared on a later pass, once the subdirectory is gone.
      subdir = name;
      break;
    }
    // With flag 0, unlinkat removes only non-directories; a symbolic link is removed itself, not
    // its target.
    if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
      err = errno;
      break;
    }
  }
  ::closedir(listing);
  return subdir;
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

// The moved-from object holds -1, so its destructor closes nothing.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string system_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

std::string display_path(const fs::path& path) { return to_valid_utf8(path.native()); }

FdResult make_dirs(const fs::path& dir) {
  fs::path current;
  // Each prefix is created in turn, and EEXIST is not an error, so an existing root succeeds
  // unchanged. For "/a/b" the prefixes are "/", "/a" and "/a/b".
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      return {UniqueFd(), errno};
    }
  }
  // Unlike the walks below it, this open has no O_NOFOLLOW, so the given root itself may be
  // reached through links.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

FdResult open_dirs_at(int base, const std::vector<std::string>& names, bool create) {
  // Works on a duplicate so `base` stays with the caller, and each step can replace `current`,
  // closing the level above.
  UniqueFd current(::dup(base));
  if (!current) return {UniqueFd(), errno};
  for (const auto& name : names) {
    // EEXIST is accepted, and whatever already exists is then checked by the openat with
    // kDirFlags.
    if (create && ::mkdirat(current.get(), name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      return {UniqueFd(), errno};
    }
    const int next = ::openat(current.get(), name.c_str(), kDirFlags);
    if (next < 0) return {UniqueFd(), errno};
    current = UniqueFd(next);
  }
  return {std::move(current), 0};
}

int remove_tree_at(int parent, const std::string& name) {
  struct stat top {};
  if (::fstatat(parent, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A symbolic link at the top is unlinked, never followed.
  if (S_ISLNK(top.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  if (!S_ISDIR(top.st_mode)) return ENOTDIR;

  // Depth first without recursion and with one open directory at a time, so that a tree of any
  // depth is removed without exhausting the stack or the descriptor table.
  UniqueFd current(::openat(parent, name.c_str(), kDirFlags));
  if (!current) return errno;
  // Each element pairs a directory name with the identity of the directory holding it; the first
  // pairs `name` with `parent`.
  std::vector<std::pair<std::string, DirIdentity>> path{{name, identity_of(parent)}};
  for (;;) {
    int err = 0;
    const std::string subdir = clear_files_until_subdir(current.get(), err);
    if (err != 0) return err;
    if (!subdir.empty()) {
      UniqueFd next(::openat(current.get(), subdir.c_str(), kDirFlags));
      if (!next) return errno;
      path.emplace_back(subdir, identity_of(current.get()));
      current = std::move(next);
      continue;
    }
    // No subdirectory left means `current` is empty. The pair is copied before pop_back destroys
    // it.
    auto [leaf, parent_id] = path.back();
    path.pop_back();
    if (path.empty()) {
      current.reset();
      // The top directory is removed through the caller's `parent` rather than through "..", so it
      // needs no identity check.
      return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return errno;
    // The tree was moved while it was being removed: stop rather than remove elsewhere.
    if (!same_dir(up.get(), parent_id)) return ESTALE;
    current = std::move(up);
    // The emptied child is removed only after `current` has been verified as its holder.
    if (::unlinkat(current.get(), leaf.c_str(), AT_REMOVEDIR) != 0) return errno;
  }
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was written and
    // retries on EINTR.
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

int write_new_file_at(int dir, const std::string& name, std::string_view bytes) {
  UniqueFd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  // With O_EXCL, any existing entry, even a symbolic link, makes the open fail with EEXIST, so an
  // earlier file is never overwritten.
  if (!file) return errno;
  if (const int err = write_all(file.get(), bytes.data(), bytes.size())) return err;
  // release passes the descriptor to this close so that a close failure is returned; on an earlier
  // return the UniqueFd closes it and the result is not checked.
  return ::close(file.release()) == 0 ? 0 : errno;
}

int copy_file_to_new_at(const fs::path& source, int dir, const std::string& name) {
  // The source is opened by path and follows links, unlike the target.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  UniqueFd out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out) return errno;
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A read of 0 bytes is end of file.
    if (got == 0) break;
    if (const int err = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return err;
    }
  }
  return ::close(out.release()) == 0 ? 0 : errno;
}

}  // namespace quor::runtime::capability
