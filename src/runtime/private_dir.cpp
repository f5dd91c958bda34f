/*
 * Creates a directory path one component at a time with mode 0700. When ownership checks apply,
 * any component below the trusted base that is a symlink, not a directory, or owned by another
 * user is refused. The result is an error text on failure and nothing on success.
 */
#include "runtime/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor::runtime {

namespace fs = std::filesystem;

std::optional<std::string> ensure_private_dir(const fs::path& dir, const fs::path& trusted_base,
                                              bool must_be_ours) {
  // Walk from the root so that each missing component is created private and each existing one
  // below the trusted base can be checked before anything is written inside it.
  fs::path current;
  const fs::path rel = must_be_ours ? dir.lexically_relative(trusted_base) : fs::path();
  // Checks apply only when dir lies under trusted_base. For example, dir /tmp/q/a with base /tmp
  // gives rel q/a, which walks /tmp/q then /tmp/q/a with checks. A dir outside the base gives a
  // rel starting with "..", and then the whole path is walked unchecked.
  const bool check_components = must_be_ours && !rel.empty() && *rel.begin() != "..";
  fs::path walk_base = check_components ? trusted_base : fs::path();
  const fs::path walk = check_components ? rel : dir;
  current = walk_base;
  for (const auto& part : walk) {
    current = current.empty() ? part : current / part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return "cannot inspect " + current.string() + ": " + std::strerror(errno);
      // EEXIST means the component appeared between lstat and mkdir; the second lstat then
      // inspects whatever is actually there.
      if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + current.string() + ": " + std::strerror(errno);
      }
      if (::lstat(current.c_str(), &st) != 0) {
        return "cannot inspect " + current.string() + ": " + std::strerror(errno);
      }
    }
    if (!check_components) continue;
    if (S_ISLNK(st.st_mode)) return "refusing " + current.string() + ": it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "refusing " + current.string() + ": not a directory";
    if (st.st_uid != ::geteuid()) {
      return "refusing " + current.string() + ": owned by another user";
    }
  }
  if (!check_components) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "cannot create " + dir.string() + ": not a directory";
  }
  return std::nullopt;
}

}  // namespace quor::runtime
