/*
 * Tests the content digest of a materialized package tree and the helpers around it: sha256_tag,
 * package_fingerprint, is_ignored_package_entry and collect_materialized_files. Expected values
 * come from sha256sum_of over canonical text that the test builds itself, which pins the digest
 * format independently of the code under test. Trees are built as real folders in a ScratchDir.
 */
#include "services/capability/tree_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capability/layout_fixture.h"

namespace {

namespace fs = std::filesystem;
using quor::runtime::capability::collect_materialized_files;
using quor::runtime::capability::hash_materialized_tree;
using quor::runtime::capability::is_ignored_package_entry;
using quor::runtime::capability::package_fingerprint;
using quor::runtime::capability::sha256_tag;
using quor::testing::ScratchDir;
using quor::testing::sha256sum_of;
using quor::testing::write_bytes;

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The test fails on error, but the digest is still returned so the caller's comparison runs too.
std::string digest_of(const fs::path& root) {
  auto result = hash_materialized_tree(root);
  EXPECT_TRUE(result.ok()) << result.error;
  return result.digest;
}

// package_fingerprint hashes six fields joined by newlines in this order: id, version, digest,
// uri, size, signature tag. The size is written as a plain decimal that keeps its sign, so -5
// becomes "-5".
TEST(TreeDigestTest, FingerprintsMatchAnIndependentDigestOfTheCanonicalText) {
  ScratchDir scratch;
  EXPECT_EQ(sha256_tag(""), std::string("sha256:") + kEmptySha256);
  const std::string sig = sha256_tag("signature-bytes");
  EXPECT_EQ(sig, "sha256:" + sha256sum_of(scratch.path(), "signature-bytes"));

  struct Case {
    std::int64_t size;
    std::string size_text;
  };
  for (const Case& c : {Case{0, "0"}, Case{-5, "-5"}, Case{1048576, "1048576"}}) {
    const std::string text =
        "pkg.demo\n1.2.0\nsha256:abc\nquor://payload/p1\n" + c.size_text + "\n" + sig;
    EXPECT_EQ(
        package_fingerprint("pkg.demo", "1.2.0", "sha256:abc", "quor://payload/p1", c.size, sig),
        "sha256:" + sha256sum_of(scratch.path(), text));
  }
  // Changing only the version changes the fingerprint.
  EXPECT_NE(package_fingerprint("p", "1.0.0", "d", "u", 1, sig),
            package_fingerprint("p", "1.0.1", "d", "u", 1, sig));
}

// Only the last path component is matched, exactly and case-sensitively. __MACOSX, .DS_Store and
// names beginning with ._ (a bare ._ included) are ignored. __macosx, .DS_Store2, _a., a lone dot
// and ._ followed by the byte \xFF are not.
TEST(TreeDigestTest, IgnoredNames) {
  struct Case {
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"__MACOSX", true}, {"pkg/.DS_Store", true}, {"._a", true},
      {"a/._", true},     {"_a.", false},          {"_", false},
      {".", false},       {"__macosx", false},     {".DS_Store2", false},
      {"\xFF._x", false}, {"._\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_package_entry(c.path), c.ignored) << c.path;
}

TEST(TreeDigestTest, DigestOfASmallTreeMatchesAListingHashedBySha256sum) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "source";
  write_bytes(root / "a", "hello\n");
  write_bytes(root / "B", "");
  write_bytes(root / "_a.", "listed");
  write_bytes(root / "b" / "c", "x");
  fs::create_directories(root / "b" / "empty");
  // Left out of the listing wherever they are.
  write_bytes(root / "._a", "resource fork");
  write_bytes(root / "b" / ".DS_Store", "finder");
  write_bytes(root / "__MACOSX" / "pkg" / "x", "junk");

  // A file line is F, the relative path, the size and the tagged digest, separated by tabs; a
  // directory line is D and the path. Lines join with newline, with none after the last. Paths
  // sort by byte value, so B, _a., a, b, and empty directories are listed too.
  const std::string listing = "F\tB\t0\tsha256:" + std::string(kEmptySha256) + "\n" +
                              "F\t_a.\t6\tsha256:" + sha256sum_of(scratch.path(), "listed") + "\n" +
                              "F\ta\t6\tsha256:" + sha256sum_of(scratch.path(), "hello\n") + "\n" +
                              "D\tb\n" + "F\tb/c\t1\tsha256:" + sha256sum_of(scratch.path(), "x") +
                              "\n" + "D\tb/empty";
  EXPECT_EQ(digest_of(root), "sha256:" + sha256sum_of(scratch.path(), listing));

  std::vector<fs::path> walked;
  // A false return means the walk found no problem. The walk yields the same sorted relative paths
  // as the listing, with ignored entries left out.
  ASSERT_FALSE(collect_materialized_files(root, root, walked));
  EXPECT_EQ(walked, (std::vector<fs::path>{"B", "_a.", "a", "b", "b/c", "b/empty"}));
}

// An empty root hashes the empty listing, so its digest is the one pinned for empty input.
TEST(TreeDigestTest, EmptyRootDigestsTheEmptyListing) {
  ScratchDir scratch;
  EXPECT_EQ(digest_of(scratch.path()), std::string("sha256:") + kEmptySha256);
}

// Only relative names, contents and directories enter the listing. Moving the tree, changing a
// modification time or adding ignored entries therefore leaves the digest alone, while one changed
// byte, a renamed file or a new empty directory changes it.
TEST(TreeDigestTest, DigestFollowsContentsNamesAndDirectoriesButNotPlaceOrTimes) {
  ScratchDir scratch;
  auto make_tree = [&](const fs::path& root) {
    write_bytes(root / "bin" / "run.sh", "#!/bin/sh\necho hi\n");
    write_bytes(root / "MANIFEST.json", "{\"entrypoint\":\"bin/run.sh\"}");
  };
  const fs::path first = scratch.path() / "one" / "source";
  make_tree(first);
  const std::string base = digest_of(first);

  const fs::path second = scratch.path() / "elsewhere" / "deeper" / "source";
  make_tree(second);
  EXPECT_EQ(digest_of(second), base);

  fs::last_write_time(second / "bin" / "run.sh",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(digest_of(second), base);

  write_bytes(second / "._run.sh", "ignored");
  fs::create_directories(second / "__MACOSX");
  EXPECT_EQ(digest_of(second), base);

  write_bytes(second / "bin" / "run.sh", "#!/bin/sh\necho hI\n");
  EXPECT_NE(digest_of(second), base);
  // make_tree rewrites the original contents so that only the rename is measured next.
  make_tree(second);
  fs::rename(second / "bin" / "run.sh", second / "bin" / "run2.sh");
  EXPECT_NE(digest_of(second), base);
  fs::rename(second / "bin" / "run2.sh", second / "bin" / "run.sh");
  EXPECT_EQ(digest_of(second), base);
  fs::create_directories(second / "logs");
  EXPECT_NE(digest_of(second), base);
}

TEST(TreeDigestTest, Refusals) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "source";
  write_bytes(root / "a", "a");
  fs::create_directories(root / "b");

  // A link fails the walk wherever it points, inside the tree too.
  fs::create_symlink(root / "a", root / "b" / "link");
  // Errors name the entry relative to the root.
  EXPECT_EQ(hash_materialized_tree(root).error,
            "materialized package contains unsupported symlink entry: b/link");
  fs::remove(root / "b" / "link");

  // A named pipe stands for any entry that is neither a regular file, a directory nor a link.
  ASSERT_EQ(::mkfifo((root / "b" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(hash_materialized_tree(root).error,
            "materialized package contains unsupported entry type: b/pipe");
  fs::remove(root / "b" / "pipe");

  EXPECT_EQ(hash_materialized_tree(root / "missing").error,
            "materialized source root missing: " + (root / "missing").string());
  // A regular file given as the root is reported just like a missing root.
  EXPECT_EQ(hash_materialized_tree(root / "a").error,
            "materialized source root missing: " + (root / "a").string());

  // Root can read files whatever their mode, so the permission cases run only for other users.
  if (::geteuid() != 0) {
    ::chmod((root / "a").c_str(), 0);
    EXPECT_EQ(hash_materialized_tree(root).error,
              "failed to open materialized file " + (root / "a").string() + ": Permission denied");
    ::chmod((root / "a").c_str(), 0600);
    ::chmod((root / "b").c_str(), 0);
    EXPECT_EQ(
        hash_materialized_tree(root).error,
        "failed to read materialized directory " + (root / "b").string() + ": Permission denied");
    ::chmod((root / "b").c_str(), 0700);
  }
  // With the modes restored, the same tree hashes again; none of the earlier failures left lasting
  // damage.
  EXPECT_TRUE(hash_materialized_tree(root).ok());
}

}  // namespace
