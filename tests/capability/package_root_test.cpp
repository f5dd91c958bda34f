/*
 * Checks two package-layout helpers against real folders built under a ScratchDir with
 * write_bytes. resolve_package_root picks the directory a package really starts in.
 * read_package_manifest validates the entrypoint named in MANIFEST.json and returns either an
 * error message or nothing. Both tests are table-driven and stream the case label or manifest text
 * into any failure message.
 */
#include "services/capability/package_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capability/layout_fixture.h"

namespace {

namespace fs = std::filesystem;
using quor::runtime::capability::read_package_manifest;
using quor::runtime::capability::resolve_package_root;
using quor::testing::ScratchDir;
using quor::testing::write_bytes;

// A source is unwrapped into its subdirectory only when that directory is the sole entry left once
// leftovers such as __MACOSX and .DS_Store are set aside. Any second entry, whether a file or a
// directory, keeps the source itself. Unwrapping goes one level only, so pkg/inner/run.sh yields
// pkg, not pkg/inner.
TEST(PackageRootTest, OnlyASingleDirectoryAloneIsUnwrapped) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::string expected;            // relative to the source directory
  };
  const Case cases[] = {
      {"one directory with leftovers", {"pkg/run.sh", "__MACOSX/pkg/._run.sh", ".DS_Store"}, "pkg"},
      {"directory and a top file", {"pkg/run.sh", "README"}, ""},
      {"two directories", {"pkg/run.sh", "other/"}, ""},
      {"nested single directories", {"pkg/inner/run.sh"}, "pkg"},
      {"only files", {"run.sh"}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const fs::path source = scratch.path() / "source";
    fs::create_directories(source);
    for (const auto& f : c.files) {
      // A trailing slash creates an empty directory, so "other/" counts as a second directory even
      // with no file in it.
      if (f.ends_with('/')) {
        fs::create_directories(source / f);
      } else {
        write_bytes(source / f, "x");
      }
    }
    // An empty expected string means the source directory itself must come back.
    EXPECT_EQ(resolve_package_root(source), c.expected.empty() ? source : source / c.expected)
        << c.label;
  }
  // A path that does not exist is returned unchanged instead of failing.
  EXPECT_EQ(resolve_package_root("/nonexistent/quor/source"), "/nonexistent/quor/source");
}

// Surrounding whitespace is trimmed, ./ segments are accepted, and a backslash acts as a
// separator, so all of the first three cases find bin/run.sh. A non-string entrypoint, a missing
// key and a non-object document all give the same "must be string" message. A path with a leading
// slash or a drive letter plus separator is absolute, while .., drive-relative C:run.sh and a
// leading backslash count as traversal. A directory or a missing file reports the full joined
// path.
TEST(PackageRootTest, ManifestEntrypointRules) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  write_bytes(root / "bin" / "run.sh", "#!/bin/sh\n");
  fs::create_directories(root / "lib");
  struct Case {
    std::string manifest;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {R"({"entrypoint": "  bin/run.sh\n", "name": "demo"})", ""},
      {R"({"entrypoint": "./bin/./run.sh"})", ""},
      {R"({"entrypoint": "bin\\run.sh"})", ""},
      {R"({"entrypoint": 7})", "manifest entrypoint must be string"},
      {R"({"name": "demo"})", "manifest entrypoint must be string"},
      {R"(["bin/run.sh"])", "manifest entrypoint must be string"},
      {R"({"entrypoint": "   "})", "manifest entrypoint is required"},
      {R"({"entrypoint": "/bin/sh"})", "manifest entrypoint must be relative"},
      {R"({"entrypoint": "C:\\run.sh"})", "manifest entrypoint must be relative"},
      {R"({"entrypoint": "../bin/run.sh"})", "manifest entrypoint contains invalid path traversal"},
      {R"({"entrypoint": "bin/../../x"})", "manifest entrypoint contains invalid path traversal"},
      {R"({"entrypoint": "C:run.sh"})", "manifest entrypoint contains invalid path traversal"},
      {R"({"entrypoint": "\\run.sh"})", "manifest entrypoint contains invalid path traversal"},
      {R"({"entrypoint": "lib"})",
       "manifest entrypoint file not found: " + (root / "lib").string()},
      {R"({"entrypoint": "bin/missing.sh"})",
       "manifest entrypoint file not found: " + (root / "bin/missing.sh").string()},
  };
  for (const auto& c : cases) {
    write_bytes(root / "MANIFEST.json", c.manifest);
    // value_or("") turns a successful nullopt into the empty expected error, so one comparison
    // covers both outcomes.
    EXPECT_EQ(read_package_manifest(root).value_or(""), c.error) << c.manifest;
  }

  write_bytes(root / "MANIFEST.json", "{not json");
  // Only the prefix is fixed because the parser's own detail follows it.
  EXPECT_TRUE(read_package_manifest(root).value_or("").starts_with("invalid MANIFEST.json: "));
  fs::remove(root / "MANIFEST.json");
  // With the manifest gone, the message carries the full manifest path followed by the system
  // error text.
  EXPECT_EQ(read_package_manifest(root).value_or(""),
            "ability package manifest missing or unreadable " + (root / "MANIFEST.json").string() +
                ": No such file or directory");
}

}  // namespace
