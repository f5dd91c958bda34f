/*
 * Classifies an archive or manifest entry path and turns an acceptable one into a normalized
 * relative path. `parse_entry_path` tests the forms in a fixed order: share or device, drive
 * letter, leading separator, then each component. `check_archive_entry_path` maps each rejected
 * form to its error text and joins the remaining names with "/".
 */
#include "services/capability/archive_entry_path.h"

#include "runtime/text.h"

namespace quor::runtime::capability {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for the forms that begin with two separators and name a share or a device.
bool is_share_or_device(std::string_view path) {
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  const std::string_view rest = path.substr(2);
  // Matches the device and verbatim forms such as "\\?\x" or "//./x", whatever follows them.
  if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_separator(rest[1])) return true;
  // server, separator, share
  const auto sep = rest.find_first_of("/\\");
  // "//server/share" is absolute; "//" or "//x" has no server-then-separator and falls through to
  // the leading-separator case (kRoot).
  return sep != std::string_view::npos && sep > 0;
}

}  // namespace

ParsedEntryPath parse_entry_path(std::string_view path) {
  ParsedEntryPath parsed;
  if (is_share_or_device(path)) {
    parsed.form = EntryPathForm::kAbsolute;
    return parsed;
  }
  // "C:\x" or "C:/x" is absolute; "C:x" or a bare "C:" is kPrefix with prefix "C:".
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    if (path.size() >= 3 && is_separator(path[2])) {
      parsed.form = EntryPathForm::kAbsolute;
    } else {
      parsed.form = EntryPathForm::kPrefix;
      parsed.prefix = std::string(path.substr(0, 2));
    }
    return parsed;
  }
  if (!path.empty() && is_separator(path[0])) {
    parsed.form = EntryPathForm::kRoot;
    return parsed;
  }
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view name = path.substr(pos, end - pos);
    // Past the last component `pos` goes beyond the size, which ends the loop.
    pos = end + 1;
    // Doubled or trailing separators give empty names, which are skipped along with ".".
    if (name.empty() || name == ".") continue;
    // ".." is refused wherever it stands, even where "a/../b" would stay inside; names gathered so
    // far are discarded.
    if (name == "..") {
      parsed.form = EntryPathForm::kParent;
      parsed.names.clear();
      return parsed;
    }
    parsed.names.emplace_back(name);
  }
  return parsed;
}

EntryPathCheck check_archive_entry_path(std::string_view path) {
  const ParsedEntryPath parsed = parse_entry_path(path);
  // The error texts quote the path converted to valid UTF-8, since the raw bytes may not be.
  const std::string shown = to_valid_utf8(path);
  switch (parsed.form) {
    case EntryPathForm::kAbsolute:
      return {{}, "archive entry must be relative: " + shown};
    case EntryPathForm::kPrefix:
      return {{},
              "archive entry must not use path prefix \"" + parsed.prefix + "\" (drive): " + shown};
    case EntryPathForm::kRoot:
      return {{}, "archive entry must not use root path: " + shown};
    case EntryPathForm::kParent:
      return {{}, "archive entry escapes target directory: " + shown};
    case EntryPathForm::kRelative:
      break;
  }
  // "", "." or "./" yields ".", the target directory itself.
  if (parsed.names.empty()) return {".", {}};
  std::string sanitized;
  for (const auto& name : parsed.names) {
    // Example: "a\\b//./c/" yields "a/b/c".
    if (!sanitized.empty()) sanitized += '/';
    sanitized += name;
  }
  return {sanitized, {}};
}

}  // namespace quor::runtime::capability
