/*
 * Inspects an unpacked package tree with POSIX calls: finds which directory is the package root
 * and checks its manifest. resolve_package_root lists a directory once and unwraps a single
 * wrapping subdirectory; read_package_manifest reads MANIFEST.json from the root it is given,
 * parses it as JSON and requires a relative entry point naming an existing regular file. JSON
 * parse errors and file errors come back as failure texts.
 */
#include "services/capability/package_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/text.h"
#include "services/capability/archive_entry_path.h"
#include "services/capability/package_fs.h"
#include "services/capability/tree_digest.h"

namespace quor::runtime::capability {

namespace fs = std::filesystem;

namespace {

// The whole file, or the errno value that stopped the read.
std::string read_file(const fs::path& path, int& err) {
  // `err` is only written on failure, so the caller must zero it first; bytes read before a
  // failing read are returned but are meant to be ignored once `err` is set.
  std::string bytes;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    err = errno;
    return bytes;
  }
  char block[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      err = errno;
      return bytes;
    }
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace

fs::path resolve_package_root(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return dir;
  std::optional<fs::path> candidate;
  std::size_t directories = 0;
  std::size_t files = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    // Ignored entries count neither as directories nor as files.
    if (is_ignored_package_entry(path)) continue;
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory, and an entry stat cannot
    // read counts as a file. For example "pkg/" alone resolves to dir/pkg, while "pkg/" plus
    // "README" leaves dir.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ++directories;
      candidate = path;
    } else {
      ++files;
    }
  }
  ::closedir(listing);
  // `candidate` holds a value whenever exactly one directory was counted.
  return directories == 1 && files == 0 ? *candidate : dir;
}

std::optional<std::string> read_package_manifest(const fs::path& package_root) {
  const fs::path manifest_path = package_root / kPackageManifestName;
  int err = 0;
  const std::string text = read_file(manifest_path, err);
  if (err != 0) {
    return "ability package manifest missing or unreadable " + display_path(manifest_path) + ": " +
           system_error_text(err);
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::string("invalid MANIFEST.json: ") + e.what();
  }
  // find is only called on an object; a JSON array or string falls through to the same message as
  // a missing or non-string entrypoint.
  const auto member = manifest.is_object() ? manifest.find("entrypoint") : manifest.end();
  if (!manifest.is_object() || member == manifest.end() || !member->is_string()) {
    return "manifest entrypoint must be string";
  }
  const std::string value(trim_unicode(member->get_ref<const std::string&>()));
  if (value.empty()) return "manifest entrypoint is required";
  const ParsedEntryPath parsed = parse_entry_path(value);
  // On this platform a leading "/" is absolute; the other platform's absolute forms count too.
  if (parsed.form == EntryPathForm::kAbsolute || value.starts_with('/')) {
    return "manifest entrypoint must be relative";
  }
  if (parsed.form != EntryPathForm::kRelative) {
    return "manifest entrypoint contains invalid path traversal";
  }
  // Backslashes separate components here as they do in archive entries.
  std::string relative = value;
  // For example "bin\\run.sh" becomes "bin/run.sh" before it is joined onto the root.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const fs::path entrypoint = package_root / relative;
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a directory or a missing target
  // fails.
  if (::stat(entrypoint.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "manifest entrypoint file not found: " + display_path(entrypoint);
  }
  return std::nullopt;
}

}  // namespace quor::runtime::capability
