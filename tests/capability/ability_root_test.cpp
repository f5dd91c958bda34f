/*
 * Tests filesystem helpers that remove and place capability package trees. remove_dir_if_present
 * deletes a directory tree without following symbolic links and treats an absent path as already
 * removed. open_dirs_at walks or creates a chain of directories relative to a descriptor,
 * is_strictly_inside_root decides containment, and absolutize_path anchors relative paths at the
 * working directory. Each test builds its tree in a ScratchDir and compares snapshots of an
 * outside tree to show that links were not followed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capability/layout_fixture.h"
#include "services/capability/package_fs.h"
#include "services/capability/package_materialise.h"

namespace {

namespace fs = std::filesystem;
using quor::runtime::capability::absolutize_path;
using quor::runtime::capability::is_strictly_inside_root;
using quor::runtime::capability::open_dirs_at;
using quor::runtime::capability::remove_dir_if_present;
using quor::runtime::capability::UniqueFd;
using quor::testing::ScratchDir;
using quor::testing::snapshot_tree;
using quor::testing::write_bytes;

// Failures come back as this text, a space, the path, a colon and the system error string.
constexpr const char* kMessage = "failed to cleanup stale staging directory";

// Links inside the tree point at outside, so the snapshot of outside must be unchanged after
// removal.
TEST(AbilityRootTest, RemovesTreesButNeverWhatLinksPointTo) {
  ScratchDir scratch;
  const fs::path outside = scratch.path() / "outside";
  write_bytes(outside / "keep.txt", "keep");
  const fs::path tree = scratch.path() / "root" / "tree";
  write_bytes(tree / "a" / "b" / "c.txt", "c");
  fs::create_directories(tree / "a" / "empty");
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  const auto before = snapshot_tree(outside);

  // symlink_status is used so that a link left at the path would still count as existing.
  EXPECT_EQ(remove_dir_if_present(tree, kMessage), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(snapshot_tree(outside), before);

  // Absent counts as removed; so does a missing parent.
  EXPECT_EQ(remove_dir_if_present(tree, kMessage), std::nullopt);
  EXPECT_EQ(remove_dir_if_present(scratch.path() / "no" / "such", kMessage), std::nullopt);

  // A link at the path itself is removed, not followed.
  fs::create_directory_symlink(outside, scratch.path() / "root" / "link");
  EXPECT_EQ(remove_dir_if_present(scratch.path() / "root" / "link", kMessage), std::nullopt);
  EXPECT_EQ(snapshot_tree(outside), before);

  write_bytes(scratch.path() / "root" / "file", "x");
  // A regular file at the path is not removed, and the result carries ": Not a directory".
  EXPECT_EQ(remove_dir_if_present(scratch.path() / "root" / "file", kMessage),
            std::string(kMessage) + " " + (scratch.path() / "root" / "file").string() +
                ": Not a directory");
}

TEST(AbilityRootTest, RemovesTreesDeeperThanAPathCanName) {
  ScratchDir scratch;
  // 1200 levels: beyond PATH_MAX and beyond the usual limit of 1024 open descriptors.
  const std::vector<std::string> chain(1200, "deep-directory");
  // open_dirs_at receives a descriptor for the scratch directory and, with true as the third
  // argument, creates each missing level.
  const UniqueFd base(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto made = open_dirs_at(base.get(), chain, true);
  ASSERT_TRUE(made.fd);
  // A file at the bottom keeps the deepest level non-empty, so removal has to empty every level.
  ASSERT_EQ(::close(::openat(made.fd.get(), "leaf", O_WRONLY | O_CREAT, 0600)), 0);
  // The deepest descriptor is closed before removal starts.
  made.fd.reset();
  EXPECT_EQ(remove_dir_if_present(scratch.path() / "deep-directory", kMessage), std::nullopt);
  // Removal must succeed even though the full path is longer than PATH_MAX.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(AbilityRootTest, StrictlyInsideRoot) {
  ScratchDir scratch;
  const fs::path base = scratch.path();
  fs::create_directories(base / "installs" / "seg-a");
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", base / "installs" / "escape");
  struct Case {
    fs::path path;
    fs::path root;
    bool inside;
  };
  // The root itself, with or without a trailing slash, is not strictly inside it, and a sibling
  // sharing the prefix "installs" is outside. A child that does not exist yet counts as inside.
  // "." is accepted, but any ".." makes the path outside even when it leads back in, and paths
  // that do not exist are judged by their text.
  const Case cases[] = {
      {base / "installs/seg-a", base / "installs", true},
      {base / "installs/seg-a/not-yet", base / "installs", true},
      {base / "installs/./seg-a", base / "installs/", true},
      {base / "installs", base / "installs", false},
      {base / "installs/", base / "installs", false},
      {base / "installs-2/x", base / "installs", false},
      {base / "outside", base / "installs", false},
      {base / "installs/seg-a/../seg-a", base / "installs", false},
      {base / "installs/../installs/seg-a", base / "installs", false},
      // Canonical forms decide where a path really is.
      {base / "installs/escape", base / "installs", false},
      {"/a/b/c", "/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_strictly_inside_root(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

// Absolute paths pass through unchanged, and relative ones are joined to the current directory.
TEST(AbilityRootTest, AbsolutizePath) {
  EXPECT_EQ(absolutize_path("/srv/x"), "/srv/x");
  EXPECT_EQ(absolutize_path("rel/x"), fs::current_path() / "rel/x");
}

}  // namespace
