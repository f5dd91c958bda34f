/*
 * Runs check_archive_entry_path over a table of archive entry paths, each paired with the
 * sanitized path it should yield or the exact error it should give. Accepted paths lose "."
 * segments, repeated separators and trailing slashes, and have backslashes turned into forward
 * slashes; an empty or top-level path becomes ".". Refused paths are those with ".." anywhere, a
 * root, a drive letter, a UNC or device prefix, or a drive-relative "C:evil", and each message
 * quotes the input path unchanged.
 */
#include "services/capability/archive_entry_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quor::runtime::capability::check_archive_entry_path;

TEST(ArchiveEntryPathTest, SanitizesOrRefuses) {
  struct Case {
    std::string path;
    std::string sanitized;  // empty when refused
    std::string error;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt", ""},
      {"./pkg/./bin/run.sh", "pkg/bin/run.sh", ""},
      {"a//b/", "a/b", ""},
      {"a\\b", "a/b", ""},
      {"./", ".", ""},
      {"", ".", ""},
      {".", ".", ""},
      {"ab:c", "ab:c", ""},
      {"../evil", "", "archive entry escapes target directory: ../evil"},
      {"a/../b", "", "archive entry escapes target directory: a/../b"},
      {"a/b/..", "", "archive entry escapes target directory: a/b/.."},
      {"a\\..\\..\\b", "", "archive entry escapes target directory: a\\..\\..\\b"},
      {"/etc/passwd", "", "archive entry must not use root path: /etc/passwd"},
      {"\\evil", "", "archive entry must not use root path: \\evil"},
      {"C:/evil", "", "archive entry must be relative: C:/evil"},
      {"c:\\evil", "", "archive entry must be relative: c:\\evil"},
      {"//server/share/evil", "", "archive entry must be relative: //server/share/evil"},
      {"\\\\server\\share", "", "archive entry must be relative: \\\\server\\share"},
      {"\\\\?\\C:\\evil", "", "archive entry must be relative: \\\\?\\C:\\evil"},
      {"\\\\.\\pipe\\evil", "", "archive entry must be relative: \\\\.\\pipe\\evil"},
      {"C:evil", "", "archive entry must not use path prefix \"C:\" (drive): C:evil"},
  };
  // Each expectation is tagged with the input path, so a failing row can be told apart in the
  // output.
  for (const auto& c : cases) {
    const auto checked = check_archive_entry_path(c.path);
    EXPECT_EQ(checked.sanitized, c.sanitized) << c.path;
    EXPECT_EQ(checked.error, c.error) << c.path;
  }
}

}  // namespace
