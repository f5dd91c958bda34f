/*
 * Tests extract_package_archive, which unpacks a gzip-compressed tar file into a target directory
 * under ArchiveLimits of entry count and extracted file bytes. It returns an outcome with ok(), an
 * error text, whether anything was extracted and how many bytes were decompressed. The fixture
 * builds a sandbox holding the target with a sentinel beside it, writes each payload to a file
 * outside the sandbox, and compares snapshots to show that nothing outside the target changes. The
 * cases show bad entries refused before any write, then extraction passes whose reads stop a
 * bounded tail past the archive's end.
 */
#include "services/capability/package_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capability/archive_builder.h"
#include "capability/layout_fixture.h"
#include "services/capability/gzip_file_stream.h"

namespace {

namespace fs = std::filesystem;
using quor::runtime::ArchiveLimits;
using quor::runtime::capability::archive_stream_budget;
using quor::runtime::capability::extract_package_archive;
using quor::runtime::capability::ExtractOutcome;
using quor::runtime::capability::kArchiveReadBlockBytes;
using quor::runtime::capability::kArchiveTailBytes;
using quor::testing::build_tar;
using quor::testing::build_ustar;
using quor::testing::Compression;
using quor::testing::damage_gzip;
using quor::testing::dir_entry;
using quor::testing::file_entry;
using quor::testing::gzip_bytes;
using quor::testing::gzip_member;
using quor::testing::gzip_zero_members;
using quor::testing::GzipDamage;
using quor::testing::noise_bytes;
using quor::testing::noise_package;
using quor::testing::pax_comments_then_files;
using quor::testing::read_file;
using quor::testing::ScratchDir;
using quor::testing::snapshot_tree;
using quor::testing::TarEntry;
using quor::testing::top_directories_then_file;
using quor::testing::top_directory_run;
using quor::testing::UstarEntry;
using quor::testing::write_bytes;
using quor::testing::zero_tail_package;
using Kind = TarEntry::Kind;

class PackageArchiveTest : public ::testing::Test {
 protected:
  // Every test starts with outside/sentinel holding known text and an empty target; the members
  // below are initialized before this body runs, so the paths are already set.
  PackageArchiveTest() {
    write_bytes(outside_ / "sentinel", "untouched");
    fs::create_directories(target_);
  }

  // Overwrites the payload file on each call and extracts into target_. The target is not emptied
  // here, so loops call reset_target between cases.
  ExtractOutcome extract(const std::string& bytes, const ArchiveLimits& limits = {}) {
    write_bytes(archive_, bytes);
    return extract_package_archive(archive_, target_, limits);
  }

  void reset_target() {
    fs::remove_all(target_);
    fs::create_directories(target_);
  }

  // Everything in the sandbox except the target directory.
  std::map<std::string, std::string> outside_target() const {
    auto all = snapshot_tree(sandbox_);
    // Drops target and everything under it; matching on target/ keeps a sibling such as targetx in
    // the snapshot.
    std::erase_if(all, [](const auto& kv) {
      return kv.first == "target" || kv.first.starts_with("target/");
    });
    return all;
  }

  // Declared first so it is constructed before the paths below, which are built from its path in
  // declaration order.
  ScratchDir scratch_;
  fs::path sandbox_ = scratch_.path() / "sandbox";
  fs::path outside_ = sandbox_ / "outside";
  fs::path target_ = sandbox_ / "target";
  // Lies outside the sandbox, so writing the payload never shows up in outside_target().
  fs::path archive_ = scratch_.path() / "payload.tar.gz";
};

TEST_F(PackageArchiveTest, ExtractsFilesAndDirectoriesAsPrivateDirectories) {
  // The ./ entries name the target itself and produce nothing. pkg/bin is never listed yet
  // appears, so missing parents are created, and each directory checked below gets mode 0700.
  const auto outcome =
      extract(build_tar({dir_entry("./"), dir_entry("pkg/"), file_entry("pkg/MANIFEST.json", "{}"),
                         file_entry("./pkg/bin/run.sh", "#!/bin/sh\n"), dir_entry("pkg/empty/"),
                         file_entry("top", "")}));
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(outcome.extracted);
  EXPECT_EQ(snapshot_tree(target_), (std::map<std::string, std::string>{
                                        {"pkg", "dir"},
                                        {"pkg/MANIFEST.json", "file:{}"},
                                        {"pkg/bin", "dir"},
                                        {"pkg/bin/run.sh", "file:#!/bin/sh\n"},
                                        {"pkg/empty", "dir"},
                                        {"top", "file:"},
                                    }));
  for (const char* dir : {"pkg", "pkg/bin", "pkg/empty"}) {
    struct stat st {};
    ASSERT_EQ(::stat((target_ / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// Anything but one gzip layer over tar is not an error: ok() holds, extracted is false and the
// target stays empty.
TEST_F(PackageArchiveTest, PayloadsThatAreNotOneGzipLayerOverTarAreNotExtracted) {
  const std::vector<TarEntry> entries = {file_entry("a.txt", "hello")};
  const std::pair<const char*, std::string> cases[] = {
      {"plain text", "just some text, not an archive"},
      {"empty file", ""},
      {"plain tar", build_tar(entries, Compression::kNone)},
      {"gzip without tar", gzip_bytes("just some text, not an archive")},
      {"gzip inside gzip", build_tar(entries, Compression::kDoubleGzip)},
  };
  for (const auto& [label, bytes] : cases) {
    const auto outcome = extract(bytes);
    EXPECT_TRUE(outcome.ok()) << label << ": " << outcome.error;
    EXPECT_FALSE(outcome.extracted) << label;
    EXPECT_TRUE(fs::is_empty(target_)) << label;
  }
}

// Every case must fail with its exact text, leave the target empty and leave the sandbox outside
// it unchanged, even where a valid entry comes before the bad one.
TEST_F(PackageArchiveTest, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  auto with_kind = [](std::string path, Kind kind, std::string link = {}) {
    return TarEntry{std::move(path), kind, "data", std::move(link), 0};
  };
  std::vector<TarEntry> many;
  // 4097 empty files, one more than the default entry limit of 4096 that the error reports.
  for (int i = 0; i < 4097; ++i) many.push_back(file_entry("f" + std::to_string(i), ""));
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    ArchiveLimits limits;
    std::string error;
  };
  // In entry limit the ./ entry is not counted, so three files give 3 > 2; in byte limit only file
  // data counts, so 6 + 6 = 12 > 10. ./a normalizes to a and collides with it, and dir/ collides
  // with the file dir. Links, devices, fifos and sparse entries are named by their tar type flag,
  // whatever their link target.
  const Case cases[] = {
      {"parent path",
       {file_entry("ok", "1"), file_entry("../evil", "x")},
       {},
       "archive entry escapes target directory: ../evil"},
      {"parent inside path",
       {file_entry("a/../../evil", "x")},
       {},
       "archive entry escapes target directory: a/../../evil"},
      {"parent into outside",
       {file_entry("../outside/sentinel", "overwritten")},
       {},
       "archive entry escapes target directory: ../outside/sentinel"},
      {"absolute path",
       {file_entry("/tmp/quor-evil", "x")},
       {},
       "archive entry must not use root path: /tmp/quor-evil"},
      {"drive path", {file_entry("C:/evil", "x")}, {}, "archive entry must be relative: C:/evil"},
      {"symlink out",
       {with_kind("link", Kind::kSymlink, "../outside"), file_entry("link/x", "")},
       {},
       "archive entry link uses unsupported type 2"},
      {"symlink in",
       {file_entry("a", "1"), with_kind("pkg/b", Kind::kSymlink, "../a")},
       {},
       "archive entry pkg/b uses unsupported type 2"},
      {"hard link",
       {file_entry("a", "1"), with_kind("h", Kind::kHardlink, "../outside/sentinel")},
       {},
       "archive entry h uses unsupported type 1"},
      {"char device",
       {with_kind("dev/null", Kind::kCharDevice)},
       {},
       "archive entry dev/null uses unsupported type 3"},
      {"fifo", {with_kind("pipe", Kind::kFifo)}, {}, "archive entry pipe uses unsupported type 6"},
      {"sparse",
       {with_kind("holes", Kind::kSparse)},
       {},
       "archive entry holes uses unsupported type S"},
      {"duplicate file",
       {file_entry("a", "1"), file_entry("./a", "2")},
       {},
       "archive contains duplicate entry path: a"},
      {"directory and file",
       {dir_entry("dir/"), file_entry("dir", "x")},
       {},
       "archive contains duplicate entry path: dir"},
      {"entry limit",
       {dir_entry("./"), file_entry("a", ""), file_entry("b", ""), file_entry("c", "")},
       {2, 536870912},
       "archive entry count exceeds limit (3 > 2)"},
      {"huge entry count", many, {}, "archive entry count exceeds limit (4097 > 4096)"},
      {"byte limit",
       {dir_entry("d/"), file_entry("d/a", "123456"), file_entry("b", "123456")},
       {4096, 10},
       "archive extracted file bytes exceed limit (12 > 10)"},
      {"only the top directory", {dir_entry("./")}, {}, "archive has no entries"},
  };
  // Taken once, before all cases; each case is compared with it.
  const auto before = outside_target();
  for (const auto& c : cases) {
    reset_target();
    const auto outcome = extract(build_tar(c.entries), c.limits);
    EXPECT_EQ(outcome.error, c.error) << c.label;
    EXPECT_FALSE(outcome.extracted) << c.label;
    EXPECT_TRUE(fs::is_empty(target_)) << c.label;
    EXPECT_EQ(outside_target(), before) << c.label;
  }
  // The absolute path case must not have written anything on the host either.
  EXPECT_FALSE(fs::exists("/tmp/quor-evil"));
}

// Type flags are judged on the header blocks themselves: libarchive reads contiguous files and
// unknown flags as regular files and steps over volume and global extended headers unseen.
TEST_F(PackageArchiveTest, EveryTypeFlagButFileAndDirectoryIsRefused) {
  // A valid regular file, placed before or after each bad header.
  const UstarEntry file{"a", '0', "1"};
  const std::string global = "18 comment=hello\n";
  struct Case {
    const char* label;
    std::vector<UstarEntry> entries;
    std::string error;
  };
  // Order decides which error is reported: a bad path before a g header is reported as the path,
  // and a V header with a root path fails on its path, so a header's path is checked before its
  // type.
  const Case cases[] = {
      {"contiguous file",
       {file, {"c.bin", '7', "data"}},
       "archive entry c.bin uses unsupported type 7"},
      {"unknown flag", {{"q", 'Q', "data"}, file}, "archive entry q uses unsupported type Q"},
      {"volume header",
       {{"backup-1", 'V', ""}, file},
       "archive entry backup-1 uses unsupported type V"},
      {"global header between files",
       {file, {"pax_global_header", 'g', global}, {"b", '0', "2"}},
       "archive entry pax_global_header uses unsupported type g"},
      {"global header at the end",
       {file, {"pax_global_header", 'g', global}},
       "archive entry pax_global_header uses unsupported type g"},
      {"global header after a bad path",
       {{"../x", '0', "1"}, {"pax_global_header", 'g', global}},
       "archive entry escapes target directory: ../x"},
      {"volume header with a bad path",
       {{"/vol", 'V', ""}, file},
       "archive entry must not use root path: /vol"},
  };
  for (const auto& c : cases) {
    reset_target();
    const auto outcome = extract(build_ustar(c.entries));
    EXPECT_EQ(outcome.error, c.error) << c.label;
    EXPECT_FALSE(outcome.extracted) << c.label;
    EXPECT_TRUE(fs::is_empty(target_)) << c.label;
  }
}

TEST_F(PackageArchiveTest, FilesDirectoriesAndTheirExtensionHeadersAreExtracted) {
  const std::string long_name = std::string(150, 'n') + "/file";
  const std::string pax_path = "path=" + long_name + "\n";
  // A pax record begins with its own total length in decimal. The path line is 5 + 155 + 1 = 161
  // bytes, and adding the prefix 165 and a space gives 165 bytes, matching the number, which the
  // ASSERT confirms.
  const std::string pax_record = std::to_string(pax_path.size() + 4) + " " + pax_path;
  ASSERT_EQ(pax_record.size(), pax_path.size() + 4);
  // The x header gives the next file, short, the 155-byte path; the L header gives cut its long
  // GNU name, which ends in NUL; a NUL type flag is a regular file, like 0.
  const auto outcome = extract(build_ustar({
      {"./", '5', ""},
      {"d/", '5', ""},
      {"d/zero", '0', "0"},
      {"d/nul", '\0', "nul"},
      {"PaxHeader/x", 'x', pax_record},
      {"short", '0', "pax"},
      {"././@LongLink", 'L', "gnu/" + std::string(120, 'g') + std::string(1, '\0')},
      {"cut", '0', "gnu"},
  }));
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(outcome.extracted);
  EXPECT_EQ(read_file(target_ / "d/zero"), "0");
  EXPECT_EQ(read_file(target_ / "d/nul"), "nul");
  EXPECT_EQ(read_file(target_ / long_name), "pax");
  EXPECT_EQ(read_file(target_ / ("gnu/" + std::string(120, 'g'))), "gnu");
}

TEST_F(PackageArchiveTest, TopDirectoryIsNotCountedAgainstTheEntryLimit) {
  // With limits of 2 entries and 2 bytes, two one-byte files fit exactly, and ./ is not counted.
  const auto outcome =
      extract(build_tar({dir_entry("./"), file_entry("a", "1"), file_entry("b", "2")}), {2, 2});
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(outcome.extracted);
}

// Headers that count as no entry and extension records take room in the stream that the entries
// counted do not account for; within the limits, such an archive is extracted whole.
TEST_F(PackageArchiveTest, MetadataBeyondTheEntriesCountedFitsTheStreamBound) {
  // Each case's files sum to exactly the 1 MiB file limit, so only extra header room could make
  // them fail.
  const ArchiveLimits limits{4096, 1 << 20};
  const std::string mib = noise_bytes(1 << 20, 1);
  const std::string half_a = noise_bytes(512 << 10, 2);
  const std::string half_b = noise_bytes(512 << 10, 3);
  struct Case {
    const char* label;
    std::string bytes;
    std::map<std::string, std::string> files;
  };
  // 3000 ./ headers count as no entry, and 700 KiB of pax comments count as neither entries nor
  // file bytes.
  const Case cases[] = {
      {"3000 top directories, then a 1 MiB file",
       top_directories_then_file(3000, "data.bin", mib),
       {{"data.bin", mib}}},
      {"two 512 KiB files after 700 KiB pax comments",
       pax_comments_then_files({{"a.bin", half_a}, {"b.bin", half_b}}, 700 << 10),
       {{"a.bin", half_a}, {"b.bin", half_b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_target();
    const auto outcome = extract(c.bytes, limits);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_TRUE(outcome.extracted);
    for (const auto& [name, data] : c.files) EXPECT_TRUE(read_file(target_ / name) == data) << name;
  }
}

TEST_F(PackageArchiveTest, GzipBombWithinTheByteLimitStreamsToDisk) {
  // 32 MiB of zeros compresses to under 1% of that size, which the ASSERT checks.
  constexpr std::uint64_t kSize = 32ull << 20;
  const std::string bomb = build_tar({TarEntry{"zeros.bin", Kind::kFile, "", {}, kSize}});
  ASSERT_LT(bomb.size(), kSize / 100);

  // One byte below the file size is refused, with both sizes in the error and nothing written; the
  // exact size passes and the whole file reaches disk.
  auto refused = extract(bomb, {4096, kSize - 1});
  EXPECT_EQ(refused.error, "archive extracted file bytes exceed limit (" + std::to_string(kSize) +
                               " > " + std::to_string(kSize - 1) + ")");
  EXPECT_TRUE(fs::is_empty(target_));

  auto outcome = extract(bomb, {4096, kSize});
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(outcome.extracted);
  EXPECT_EQ(fs::file_size(target_ / "zeros.bin"), kSize);
}

// A stream is decompressed no further than the limits' bound, nor further than a bounded tail
// past the archive's end, whatever follows; one that is not tar is classified and not drained.
// A refusal names the bytes read and the bound in force.
TEST_F(PackageArchiveTest, BombsAreDecompressedNoFurtherThanTheLimitsAllow) {
  // Each payload appends 256 MiB of zeros yet stays under kTail / 500 bytes compressed, so every
  // case would read far more than its bound if reading were not cut off.
  constexpr std::uint64_t kTail = 256ull << 20;
  const ArchiveLimits small{8, 64 * 1024};
  const ArchiveLimits defaults{};
  // The tar of the 5-byte file is the first gzip member: its end is reached within its bytes.
  const std::uint64_t tar_bytes =
      build_tar({file_entry("hello.txt", "hello")}, Compression::kNone).size();
  struct Case {
    const char* label;
    std::string bytes;
    ArchiveLimits limits;
    std::uint64_t bound;  // the bound in force when the reading stops; 0: not refused
    std::uint64_t read;   // what all passes may decompress
  };
  // After the 5-byte file, the bound is the tar bytes plus the tail allowance. With zeros only,
  // the end marker is met in the first read block, so the bound is one block plus the tail. The
  // header run is held to archive_stream_budget(small) per pass, and its read figure allows two
  // passes, each one byte over. The non-tar stream is not refused, only left unextracted.
  const Case cases[] = {
      {"a 5-byte file, then zeros", zero_tail_package(kTail), defaults,
       tar_bytes + kArchiveTailBytes, tar_bytes + kArchiveTailBytes + 1 + kArchiveReadBlockBytes},
      // The end marker is the first block read.
      {"zeros only", gzip_zero_members(kTail), defaults, kArchiveReadBlockBytes + kArchiveTailBytes,
       kArchiveReadBlockBytes + kArchiveTailBytes + 1},
      // 16 MiB of headers; the header scan follows the reader through them.
      {"a run of top-directory headers", top_directory_run(32 << 10), small,
       archive_stream_budget(small), 2 * (archive_stream_budget(small) + 1)},
      // The tar reader fails within the first two blocks: the short member and the zeros'.
      {"gzip that is not tar", gzip_member("not a tar archive") + gzip_zero_members(kTail),
       defaults, 0, kArchiveTailBytes + 2 * kArchiveReadBlockBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.bytes.size(), kTail / 500);
    reset_target();
    const auto outcome = extract(c.bytes, c.limits);
    // The error reports one byte past the bound, the point where the count first exceeds it.
    if (c.bound > 0) {
      EXPECT_EQ(outcome.error, "archive decompressed bytes exceed limit (" +
                                   std::to_string(c.bound + 1) + " > " + std::to_string(c.bound) +
                                   ")");
    } else {
      EXPECT_TRUE(outcome.ok()) << outcome.error;
    }
    EXPECT_FALSE(outcome.extracted);
    EXPECT_TRUE(fs::is_empty(target_));
    // The byte count is reported whether the stream was refused or simply not tar, and it stays
    // within the case's read figure.
    EXPECT_GT(outcome.decompressed_bytes, 0u);
    EXPECT_LE(outcome.decompressed_bytes, c.read);
  }
}

// After the archive's end the stream holds only padding and the gzip trailer: zeros there are
// read to the tail allowance by each pass, and one byte more is refused.
TEST_F(PackageArchiveTest, ZerosAfterTheArchiveAreReadUpToTheTailAllowance) {
  const std::uint64_t tar_bytes =
      build_tar({file_entry("hello.txt", "hello")}, Compression::kNone).size();
  // The bound is the tar bytes plus the tail allowance read past the archive's end.
  const std::uint64_t bound = tar_bytes + kArchiveTailBytes;

  const auto outcome = extract(zero_tail_package(kArchiveTailBytes));
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(outcome.extracted);
  EXPECT_EQ(read_file(target_ / "hello.txt"), "hello");
  // Two passes each read up to the bound, so the total is at least twice the bound and at most one
  // read block beyond that.
  EXPECT_GE(outcome.decompressed_bytes, 2 * bound);
  EXPECT_LE(outcome.decompressed_bytes, 2 * bound + kArchiveReadBlockBytes);

  reset_target();
  // One more zero byte takes a pass to bound + 1, which is refused.
  const auto refused = extract(zero_tail_package(kArchiveTailBytes + 1));
  EXPECT_EQ(refused.error, "archive decompressed bytes exceed limit (" + std::to_string(bound + 1) +
                               " > " + std::to_string(bound) + ")");
  EXPECT_FALSE(refused.extracted);
  EXPECT_TRUE(fs::is_empty(target_));

  // With the zeros in the archive's own gzip member, the allowance counts from the end of the
  // read that met the end marker: one whole read block here.
  const std::string tar = build_tar({file_entry("hello.txt", "hello")}, Compression::kNone);
  ASSERT_LT(tar.size(), kArchiveReadBlockBytes);
  // Here the bound is one read block plus the tail, counted from the end of that block rather than
  // from the end of the tar.
  const std::uint64_t one_member_bound = kArchiveReadBlockBytes + kArchiveTailBytes;
  reset_target();
  // Builds one gzip member of exactly total bytes: the tar followed by zero padding.
  const auto one_member = [&](std::uint64_t total) {
    return gzip_member(tar + std::string(total - tar.size(), '\0'));
  };
  const auto whole = extract(one_member(one_member_bound));
  ASSERT_TRUE(whole.ok()) << whole.error;
  EXPECT_EQ(read_file(target_ / "hello.txt"), "hello");
  reset_target();
  const auto over = extract(one_member(one_member_bound + 1));
  EXPECT_EQ(over.error, "archive decompressed bytes exceed limit (" +
                            std::to_string(one_member_bound + 1) + " > " +
                            std::to_string(one_member_bound) + ")");
  EXPECT_TRUE(fs::is_empty(target_));
}

// Once the stop is cancelled, no pass reads another block and nothing is written.
TEST_F(PackageArchiveTest, AStoppedExtractionReadsNothingMore) {
  // Cancelled before the call, so the extraction fails with nothing decompressed and nothing
  // written; the error text is not checked.
  quor::runtime::sync::ShutdownToken stop;
  stop.cancel();
  write_bytes(archive_, zero_tail_package(1 << 20));
  const auto outcome = extract_package_archive(archive_, target_, {}, &stop);
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.extracted);
  EXPECT_EQ(outcome.decompressed_bytes, 0u);
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(PackageArchiveTest, LinksAlreadyInTheTargetAreNeverFollowed) {
  // A directory link and a file link inside the target, both pointing into outside.
  fs::create_directory_symlink(outside_, target_ / "pkg");
  fs::create_symlink(outside_ / "sentinel", target_ / "file");
  const auto before = outside_target();

  auto through_dir = extract(build_tar({file_entry("pkg/evil", "x")}));
  // The parent pkg is a link, so creating it as a directory fails with Not a directory instead of
  // following the link.
  EXPECT_EQ(through_dir.error, "failed to create archive parent directory " +
                                   (target_ / "pkg").string() + ": Not a directory");
  auto onto_file = extract(build_tar({file_entry("file", "overwritten")}));
  // The existing link makes creation fail with File exists instead of writing through it to the
  // sentinel.
  EXPECT_EQ(onto_file.error,
            "failed to materialize archive file " + (target_ / "file").string() + ": File exists");
  EXPECT_EQ(outside_target(), before);
}

TEST_F(PackageArchiveTest, ExtractionPassFailuresNameTheTarget) {
  // These conflicts pass the duplicate-path check but clash on disk: a file and then a child under
  // it, a child and then a file with its parent's name, and a directory under a file. Each error
  // names the full target path.
  auto file_then_child = extract(build_tar({file_entry("a", "1"), file_entry("a/b", "2")}));
  EXPECT_EQ(file_then_child.error, "failed to create archive parent directory " +
                                       (target_ / "a").string() + ": Not a directory");
  reset_target();
  auto child_then_file = extract(build_tar({file_entry("a/b", "1"), file_entry("a", "2")}));
  EXPECT_EQ(child_then_file.error,
            "failed to materialize archive file " + (target_ / "a").string() + ": File exists");
  reset_target();
  auto dir_over_file = extract(build_tar({file_entry("a", "1"), dir_entry("a/b/")}));
  EXPECT_EQ(dir_over_file.error, "failed to create archive directory " +
                                     (target_ / "a/b").string() + ": Not a directory");
}

TEST_F(PackageArchiveTest, DamageAfterTheFirstEntryFailsTheInspection) {
  // Random bytes do not compress, so cutting the stream in half lands inside "b".
  std::mt19937 random(7);
  // 200000 seeded random bytes, so the payload is the same on every run.
  std::string noisy(200000, '\0');
  for (auto& c : noisy) c = static_cast<char>(random());
  std::string bytes = build_tar({file_entry("a", "1"), file_entry("b", noisy)});
  // The cut lands inside b's data after a has been read whole, yet nothing is written, so
  // inspection covers the whole archive before any write.
  bytes.resize(bytes.size() / 2);
  const auto outcome = extract(bytes);
  EXPECT_TRUE(outcome.error.starts_with("failed to inspect archive entry: ")) << outcome.error;
  EXPECT_TRUE(fs::is_empty(target_));
}

// However small the package (whole inside the first read) or large, and whatever it holds, a
// stream that begins as gzip and is cut or fails its checks is refused: its trailer is only
// reached after the tar reader has met the end of the archive.
TEST_F(PackageArchiveTest, DamagedGzipStreamsAreRefusedWhateverTheirSize) {
  // A fixed seed makes the damaged streams repeatable.
  std::mt19937 random(3);
  std::string text(20000, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  const std::pair<const char*, std::string> payloads[] = {
      {"8 files", noise_package(8, 4096)},
      {"64 files", noise_package(64, 4096)},
      {"gzip without tar", gzip_member(text)},
  };
  // A cut anywhere, or in the trailer, reads as truncation, while a bad checksum or length fails
  // with the zlib message.
  const std::pair<GzipDamage, std::string> damages[] = {
      {GzipDamage::kCut, "truncated gzip input"},
      {GzipDamage::kTrailerCut, "truncated gzip input"},
      {GzipDamage::kCrc, "gzip decompression failed: incorrect data check"},
      {GzipDamage::kLength, "gzip decompression failed: incorrect length check"},
  };
  // Three payloads times four kinds of damage; the target is reset after each case.
  for (const auto& [label, intact] : payloads) {
    for (const auto& [damage, text] : damages) {
      SCOPED_TRACE(std::string(label) + ", damage " + std::to_string(static_cast<int>(damage)));
      const auto outcome = extract(damage_gzip(intact, damage));
      EXPECT_EQ(outcome.error, "failed to inspect archive entry: " + text);
      EXPECT_FALSE(outcome.extracted);
      EXPECT_TRUE(fs::is_empty(target_));
      reset_target();
    }
  }
}

// Reading to the end of the stream still accepts what gzip readers accept: an archive split
// over two gzip members, and bytes after the last member that do not begin another.
TEST_F(PackageArchiveTest, WholeStreamsAroundTheArchiveAreAccepted) {
  const std::string tar =
      build_tar({file_entry("a", "one"), file_entry("b", "two")}, Compression::kNone);
  const std::size_t half = tar.size() / 2;
  // The two-member case splits the tar at its middle byte, not at an entry boundary; the other
  // case adds 1000 zero bytes after the only member.
  const std::pair<const char*, std::string> cases[] = {
      {"two members", gzip_member(tar.substr(0, half)) + gzip_member(tar.substr(half))},
      {"trailing zeros", gzip_member(tar) + std::string(1000, '\0')},
  };
  for (const auto& [label, bytes] : cases) {
    const auto outcome = extract(bytes);
    ASSERT_TRUE(outcome.ok()) << label << ": " << outcome.error;
    EXPECT_TRUE(outcome.extracted) << label;
    EXPECT_EQ(read_file(target_ / "b"), "two") << label;
    reset_target();
  }
}

TEST_F(PackageArchiveTest, NamesOutsideTheLocaleCharacterSetAreExtracted) {
  // A long UTF-8 name travels in a pax header; read under the "C" locale it cannot be converted,
  // which libarchive reports as a warning while still delivering the raw name.
  const std::string name = std::string(120, 'n') + "/d\xC3\xA9j\xC3\xA0.txt";
  // The tar is built under C.UTF-8 and the locale is restored before extracting, so extraction
  // runs under the previous locale; the name is copied because the text setlocale returns may
  // change.
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const std::string bytes = build_tar({file_entry(name, "x")});
  std::setlocale(LC_CTYPE, previous.c_str());
  const auto outcome = extract(bytes);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  // The raw UTF-8 bytes become the file name despite the conversion warning.
  EXPECT_EQ(read_file(target_ / name), "x");
}

}  // namespace
