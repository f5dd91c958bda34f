#pragma once
// The paths that package archives and manifests name. They are read with the rules of both
// platforms packages are built on: "/" and "\" both separate components, and a drive letter, a
// UNC share or a device path makes a path absolute, so that no entry can name a place outside
// the directory it is unpacked into.

#include <string>
#include <string_view>
#include <vector>

namespace quor::runtime::capability {

// What kind of path a text is, by its first offending part.
enum class EntryPathForm {
  kRelative,  // only names and "." components
  kAbsolute,  // drive letter, colon and separator; UNC share; device or verbatim path
  kPrefix,    // drive letter and colon without a separator after them
  kRoot,      // begins with a separator
  kParent,    // a ".." component anywhere
};

struct ParsedEntryPath {
  EntryPathForm form = EntryPathForm::kRelative;
  std::string prefix;              // the prefix's text, for kPrefix
  std::vector<std::string> names;  // the name components (for kRelative), "." left out
};

ParsedEntryPath parse_entry_path(std::string_view path);

// The sanitized path (names joined by "/", or "." when there is none), or the failure text.
struct EntryPathCheck {
  std::string sanitized;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// `check_archive_entry_path`: "archive entry must be relative: ", "archive entry must not use
// path prefix ", "archive entry must not use root path: " or "archive entry escapes target
// directory: " followed by the path.
EntryPathCheck check_archive_entry_path(std::string_view path);

}  // namespace quor::runtime::capability
