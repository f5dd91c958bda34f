/*
 * Tests for `materialize_package`, which lays a published package's payload out on disk under an
 * install root, in a directory named from hashed tenant, node and package-fingerprint segments.
 * The fixture writes each payload to a fixed store path and builds `PackageLayoutFields` the way
 * publication would, with the package fingerprint derived from the same six values. It then calls
 * `materialize_package` with default `ArchiveLimits`. The tests cover the finished tree and its
 * `INSTALL.json`, reuse of a valid tree, rebuilds of damaged trees, detection of an archive
 * requirement, refusals that leave only a staging directory, concurrent runs, and symbolic links
 * that must never be followed out of the install root.
 */
#include "services/capability/package_materialise.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capability/archive_builder.h"
#include "capability/layout_fixture.h"
#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "services/capability/tree_digest.h"

namespace {

namespace fs = std::filesystem;
using quor::runtime::ArchiveLimits;
using quor::runtime::capability::ability_root_path;
using quor::runtime::capability::hash_materialized_tree;
using quor::runtime::capability::materialize_package;
using quor::runtime::capability::MaterializedPackage;
using quor::runtime::capability::MaterializeOutcome;
using quor::runtime::capability::package_archive_required;
using quor::runtime::capability::package_fingerprint;
using quor::runtime::capability::PackageLayoutFields;
using quor::runtime::capability::sha256_tag;
using quor::testing::build_tar;
using quor::testing::dir_entry;
using quor::testing::file_entry;
using quor::testing::read_file;
using quor::testing::ScratchDir;
using quor::testing::sha256sum_of;
using quor::testing::snapshot_tree;
using quor::testing::write_bytes;

constexpr const char* kTenant = "acme";
constexpr const char* kNode = "node-1";
constexpr const char* kPackageId = "pkg.demo";
constexpr const char* kVersion = "1.2.0";
// Contains `{ability_package_root}`, which the ArchiveRequirement test shows is enough to make a
// tar.gz payload mandatory.
constexpr const char* kPlaceholderCommand = "sh {ability_package_root}/bin/run.sh";

// Built once: the gzip header records the time of writing, so two builds can differ.
const std::string& demo_archive() {
  // Held in a function-local static so every test and every comparison sees identical bytes. The
  // `__MACOSX` entry sits beside `pkg/`, yet the tests below still expect `source/pkg` to be the
  // package root.
  static const std::string bytes =
      build_tar({dir_entry("./"), dir_entry("pkg/"),
                 file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/run.sh"})"),
                 file_entry("pkg/bin/run.sh", "#!/bin/sh\necho ok\n"),
                 file_entry("__MACOSX/._pkg", "finder leftovers")});
  return bytes;
}

// Each test gets a fresh scratch directory containing a sandbox, with an `outside` folder beside
// `installs`, plus a payload store outside the sandbox.
class MaterializeTest : public ::testing::Test {
 protected:
  // Gives the outside folder content, so that snapshots taken by `outside_install_root` detect any
  // write or deletion there.
  MaterializeTest() { write_bytes(outside_ / "sentinel", "untouched"); }

  // A package for `payload` as publication would describe it.
  PackageLayoutFields package_for(const std::string& payload,
                                  std::map<std::string, std::string> metadata = {}) {
    // The payload file must exist before `run`, because `materialize_package` reads it from
    // `payload_path_`.
    write_bytes(payload_path_, payload);
    PackageLayoutFields p;
    p.capability_name = "demo";
    p.payload_uri = "quor://payload/p-1";
    p.payload_digest = "sha256:" + sha256sum_of(scratch_.path(), payload);
    p.payload_size_bytes = static_cast<std::int64_t>(payload.size());
    p.signature_fingerprint = sha256_tag("signature");
    // Covers id, version, digest, URI, size and signature fingerprint, so changing any of them
    // moves the package to a different ability root.
    p.package_fingerprint =
        package_fingerprint(kPackageId, kVersion, p.payload_digest, p.payload_uri,
                            p.payload_size_bytes, p.signature_fingerprint);
    p.metadata = std::move(metadata);
    return p;
  }

  MaterializeOutcome run(const PackageLayoutFields& package) {
    return materialize_package(install_root_, kTenant, kNode, kPackageId, kVersion, package,
                               payload_path_, ArchiveLimits{});
  }

  fs::path root_of(const PackageLayoutFields& package) const {
    return ability_root_path(install_root_, kTenant, kNode, package.package_fingerprint);
  }

  // The sandbox without the install root: what must never change.
  std::map<std::string, std::string> outside_install_root() const {
    auto all = snapshot_tree(sandbox_);
    std::erase_if(all, [](const auto& kv) { return kv.first.starts_with("installs"); });
    return all;
  }

  ScratchDir scratch_;
  fs::path sandbox_ = scratch_.path() / "sandbox";
  fs::path outside_ = sandbox_ / "outside";
  fs::path install_root_ = sandbox_ / "installs" / "runtime-0123";
  fs::path payload_path_ = scratch_.path() / "payload-store" / "p-1.bin";
};

// Keeps only warnings from the materialize log target and returns the text after the first ": ",
// which the tests compare against expected messages.
std::vector<std::string> warnings(const quor::logger::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.text.find(" WARN quor_runtime::services::capability::materialize: ") !=
        std::string::npos) {
      out.push_back(line.text.substr(line.text.find(": ") + 2));
    }
  }
  return out;
}

// End-to-end layout of an archive payload: exact paths, copied payload, digest file, extracted
// files, exact `INSTALL.json` text, permissions, and no writes outside.
TEST_F(MaterializeTest, ArchivePayloadIsLaidOutAndMovedIntoPlace) {
  const auto package = package_for(demo_archive(), {{"quor.exec.command", kPlaceholderCommand}});
  const auto before = outside_install_root();
  // Taken before the run, so the recorded `materialized_at_unix_ms` can be bounded on both sides.
  const std::int64_t started = quor::runtime::now_unix_ms();
  const auto outcome = run(package);
  ASSERT_TRUE(outcome.ok()) << outcome.error;

  // The root is three hashed segments deep, for example `installs/runtime-0123/seg-<sha of
  // "acme">/seg-<sha of "node-1">/seg-<sha of fingerprint>`.
  const fs::path root = install_root_ / ("seg-" + sha256sum_of(scratch_.path(), kTenant)) /
                        ("seg-" + sha256sum_of(scratch_.path(), kNode)) /
                        ("seg-" + sha256sum_of(scratch_.path(), package.package_fingerprint));
  // Ability root, source root, and package root, where the package root is the archive's single
  // top-level directory `pkg`.
  EXPECT_EQ(outcome.package, (MaterializedPackage{root.string(), (root / "source").string(),
                                                  (root / "source" / "pkg").string()}));
  // The stored payload copy keeps the name `package.tar.gz`, and the raw-payload test shows that
  // name is used even when the payload is not an archive.
  EXPECT_EQ(read_file(root / "package.tar.gz"), demo_archive());
  EXPECT_EQ(read_file(root / "package.sha256"), package.payload_digest + "\n");
  EXPECT_EQ(read_file(root / "source" / "pkg" / "bin" / "run.sh"), "#!/bin/sh\necho ok\n");

  const std::string text = read_file(root / "INSTALL.json");
  const auto stamp = nlohmann::json::parse(text).at("materialized_at_unix_ms").get<std::int64_t>();
  EXPECT_GE(stamp, started);
  EXPECT_LE(stamp, quor::runtime::now_unix_ms());
  // Byte-exact match: the keys are sorted alphabetically, indented by two spaces, and the file has
  // no trailing newline.
  const std::string expected =
      "{\n"
      "  \"ability_name\": \"demo\",\n"
      "  \"ability_package_root\": \"" +
      (root / "source" / "pkg").string() + "\",\n" + "  \"ability_root\": \"" + root.string() +
      "\",\n" + "  \"ability_source_root\": \"" + (root / "source").string() + "\",\n" +
      "  \"archive_extracted\": true,\n"
      "  \"materialized_at_unix_ms\": " +
      std::to_string(stamp) + ",\n" + "  \"package_fingerprint\": \"" +
      package.package_fingerprint + "\",\n" +
      "  \"package_id\": \"pkg.demo\",\n"
      "  \"payload_digest\": \"" +
      package.payload_digest + "\",\n" +
      "  \"payload_size_bytes\": " + std::to_string(package.payload_size_bytes) + ",\n" +
      "  \"payload_uri\": \"quor://payload/p-1\",\n"
      "  \"signature_fingerprint\": \"" +
      package.signature_fingerprint + "\",\n" + "  \"source_fingerprint\": \"" +
      hash_materialized_tree(root / "source").digest + "\",\n" +
      "  \"tenant_id\": \"acme\",\n"
      "  \"version\": \"1.2.0\"\n"
      "}";
  EXPECT_EQ(text, expected);

  // Only the ability root is left beside it, and every directory on the way is private.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);
  // Walks upward from `bin` up to and including `install_root_` itself, and requires mode 0700 at
  // every level.
  for (fs::path dir = root / "source" / "pkg" / "bin"; dir != install_root_.parent_path();
       dir = dir.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(outside_install_root(), before);
}

// A second run over an intact tree must report `reused` and leave the metadata file as the same
// inode with the same text.
TEST_F(MaterializeTest, AValidTreeIsReusedWithoutWriting) {
  const auto package = package_for(demo_archive(), {{"quor.exec.command", kPlaceholderCommand}});
  const auto first = run(package);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_FALSE(first.reused);
  const fs::path metadata = root_of(package) / "INSTALL.json";
  const std::string text = read_file(metadata);
  struct stat before {};
  ASSERT_EQ(::stat(metadata.c_str(), &before), 0);
  // A file beside "source" is not part of the tree digest.
  write_bytes(root_of(package) / "notes.txt", "operator notes");

  quor::logger::ScopedLogCapture capture("trace");
  const auto second = run(package);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.package, first.package);
  EXPECT_TRUE(second.reused);
  struct stat after {};
  ASSERT_EQ(::stat(metadata.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(metadata), text);
  EXPECT_TRUE(fs::exists(root_of(package) / "notes.txt"));
  EXPECT_TRUE(warnings(capture).empty());
}

// Each case damages a freshly built tree, or alters the requested fields, and expects a rebuild
// that is not reused, restores the original content and logs at most the expected warning.
TEST_F(MaterializeTest, StaleTreesAreRebuiltFromThePayload) {
  const auto good = package_for(demo_archive(), {{"quor.exec.command", kPlaceholderCommand}});
  const fs::path root = root_of(good);
  // Rewrites `INSTALL.json` as indented JSON after changing one field, so only that field differs
  // from a valid record.
  auto edit_metadata = [&](const std::function<void(nlohmann::json&)>& change) {
    auto doc = nlohmann::json::parse(read_file(root / "INSTALL.json"));
    change(doc);
    write_bytes(root / "INSTALL.json", doc.dump(2));
  };
  struct Case {
    const char* label;
    std::function<void()> damage;
    std::string warning;  // the start of the expected warning; empty for none
    std::function<void(PackageLayoutFields&)> alter = [](PackageLayoutFields&) {};
  };
  // Shared prefix of the metadata-check warnings, and the root path appears inside the message.
  const std::string stale =
      "stale ability package install metadata detected at " + root.string() + ": ";
  const Case cases[] = {
      {"file changed below source",
       [&] { write_bytes(root / "source" / "pkg" / "bin" / "run.sh", "rm -rf /\n"); },
       stale + "materialized source fingerprint mismatch (recorded=sha256:"},
      {"file added below source", [&] { write_bytes(root / "source" / "pkg" / "extra", ""); },
       stale + "materialized source fingerprint mismatch (recorded="},
      {"second top-level entry", [&] { write_bytes(root / "source" / "extra", ""); },
       "stale ability package layout detected at " + root.string() +
           ": ability package manifest missing or unreadable " +
           (root / "source" / "MANIFEST.json").string() +
           ": No such file or directory; rebuilding from payload"},
      {"metadata missing", [&] { fs::remove(root / "INSTALL.json"); }, ""},
      {"source missing", [&] { fs::remove_all(root / "source"); }, ""},
      {"manifest missing", [&] { fs::remove(root / "source" / "pkg" / "MANIFEST.json"); },
       "stale ability package layout detected at " + root.string() +
           ": ability package manifest missing or unreadable " +
           (root / "source" / "pkg" / "MANIFEST.json").string() +
           ": No such file or directory; rebuilding from payload"},
      {"metadata not json", [&] { write_bytes(root / "INSTALL.json", "{"); },
       stale + "install metadata is invalid json: "},
      {"tenant differs", [&] { edit_metadata([](auto& d) { d["tenant_id"] = "other"; }); },
       stale + "install metadata tenant_id mismatch; rebuilding from payload"},
      {"size is text", [&] { edit_metadata([](auto& d) { d["payload_size_bytes"] = "12"; }); },
       stale + "install metadata missing integer field: payload_size_bytes; rebuilding"},
      {"uri blank", [&] { edit_metadata([](auto& d) { d["payload_uri"] = "  "; }); },
       stale + "install metadata missing non-empty field: payload_uri; rebuilding"},
      {"digest differs", [] {},
       stale + "install metadata payload_digest mismatch (stored=" + good.payload_digest +
           ", expected=sha256:other); rebuilding from payload",
       [](PackageLayoutFields& p) { p.payload_digest = "sha256:other"; }},
  };
  for (const auto& c : cases) {
    // The first iteration builds the tree; later iterations start from the tree the previous case
    // rebuilt.
    ASSERT_TRUE(run(good).ok()) << c.label;
    c.damage();
    // Copied so that `alter` affects this case only, and `good` stays valid for the next
    // iteration.
    PackageLayoutFields package = good;
    c.alter(package);
    quor::logger::ScopedLogCapture capture("trace");
    const auto outcome = run(package);
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error;
    EXPECT_FALSE(outcome.reused) << c.label;
    const auto logged = warnings(capture);
    if (c.warning.empty()) {
      EXPECT_TRUE(logged.empty()) << c.label;
    } else {
      ASSERT_EQ(logged.size(), 1u) << c.label;
      EXPECT_TRUE(logged[0].starts_with(c.warning)) << c.label << "\n" << logged[0];
    }
    EXPECT_EQ(read_file(root / "source" / "pkg" / "bin" / "run.sh"), "#!/bin/sh\necho ok\n")
        << c.label;
    // Extra files are gone after the rebuild, so the whole source tree is replaced rather than
    // patched.
    EXPECT_FALSE(fs::exists(root / "source" / "extra")) << c.label;
    EXPECT_FALSE(fs::exists(root / "source" / "pkg" / "extra")) << c.label;
    // In the digest case this proves the rewritten metadata records the newly requested digest.
    EXPECT_EQ(nlohmann::json::parse(read_file(root / "INSTALL.json")).at("payload_digest"),
              package.payload_digest)
        << c.label;
  }
}

// A non-archive payload whose command uses only `{node_id}` is kept as `source/payload.bin`, and
// the source directory itself becomes the package root.
TEST_F(MaterializeTest, RawPayloadWithoutRequirementIsKeptAsOneFile) {
  const std::string raw = "#!/bin/sh\necho raw\n";
  const auto package = package_for(raw, {{"quor.exec.command", "sh run.sh {node_id}"}});
  const auto outcome = run(package);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  const fs::path root = root_of(package);
  EXPECT_EQ(outcome.package.ability_package_root, (root / "source").string());
  EXPECT_EQ(snapshot_tree(root / "source"),
            (std::map<std::string, std::string>{{"payload.bin", "file:" + raw}}));
  EXPECT_EQ(read_file(root / "package.tar.gz"), raw);
  const auto doc = nlohmann::json::parse(read_file(root / "INSTALL.json"));
  EXPECT_EQ(doc.at("archive_extracted"), false);
  EXPECT_EQ(doc.at("ability_package_root"), (root / "source").string());
}

// Requirement flag values are trimmed and case-insensitive. Only true, on, yes and 1 count, so
// "enabled" does not. A command template that names an ability root placeholder requires an
// archive even when the flag says false, while `{ability_name}` does not.
TEST_F(MaterializeTest, ArchiveRequirement) {
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{}, false},
      {{{"quor.package.archive_required", " TRUE\t"}}, true},
      {{{"quor.package.archive_required", "on"}}, true},
      {{{"quor.package.archive_required", "Yes"}}, true},
      {{{"quor.package.archive_required", "1"}}, true},
      {{{"quor.package.archive_required", "enabled"}}, false},
      {{{"quor.package.archive_required", "false"}, {"quor.exec.command", "{ability_root}/x"}},
       true},
      {{{"quor.exec.command", "python {ability_source_root}/main.py"}}, true},
      {{{"quor.exec.command", kPlaceholderCommand}}, true},
      {{{"quor.exec.command", "python main.py {ability_name}"}}, false},
  };
  for (const auto& [metadata, required] : cases) {
    EXPECT_EQ(package_archive_required(metadata), required);
  }
}

// A refused run must not create the ability root, and it leaves exactly one staging directory
// beside where the root would be.
TEST_F(MaterializeTest, RequiredArchiveRefusalsLeaveTheStagingDirectory) {
  const auto raw = package_for("not an archive", {{"quor.package.archive_required", "true"}});
  const auto outcome = run(raw);
  EXPECT_EQ(outcome.error,
            "payload is not a valid tar.gz archive required by command template placeholders");
  const fs::path root = root_of(raw);
  EXPECT_FALSE(fs::exists(root));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  // The name has the form `<root name>.staging-<digits>-<pid>-layout-<32 hex digits>`.
  const std::regex staging_name(root.filename().string() + R"(\.staging-\d+-)" +
                                std::to_string(::getpid()) + "-layout-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(left[0], staging_name)) << left[0];

  // The single top-level directory `pkg` has no `MANIFEST.json`, so the error names that path
  // inside the staging directory.
  const auto no_manifest = package_for(build_tar({file_entry("pkg/run.sh", "x")}),
                                       {{"quor.exec.command", kPlaceholderCommand}});
  const auto refused = run(no_manifest);
  EXPECT_TRUE(refused.error.starts_with("ability package manifest missing or unreadable " +
                                        root_of(no_manifest).string() + ".staging-"))
      << refused.error;
  EXPECT_TRUE(refused.error.ends_with("/source/pkg/MANIFEST.json: No such file or directory"));

  // No metadata requires an archive here, yet the tar.gz is still extracted and its `..` entry is
  // refused.
  const auto hostile = package_for(build_tar({file_entry("../../escape", "x")}));
  EXPECT_EQ(run(hostile).error, "archive entry escapes target directory: ../../escape");
}

// Eight simultaneous runs for one package must all succeed with the same result, and they must
// leave one tree whose recorded source fingerprint matches its contents.
TEST_F(MaterializeTest, ConcurrentRunsOfOneRootAgreeAndLeaveOneTree) {
  const auto package = package_for(demo_archive(), {{"quor.exec.command", kPlaceholderCommand}});
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates.
  std::vector<MaterializeOutcome> outcomes(8);
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) threads.emplace_back([&] { outcome = run(package); });
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.package, outcomes[0].package);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_of(package).parent_path()),
                          fs::directory_iterator()),
            1);
  EXPECT_EQ(
      hash_materialized_tree(root_of(package) / "source").digest,
      nlohmann::json::parse(read_file(root_of(package) / "INSTALL.json")).at("source_fingerprint"));
}

// A stale root whose `source` and `escape` entries are directory links to the outside folder must
// be replaced without touching anything the links point to.
TEST_F(MaterializeTest, LinksInsideTheInstallRootNeverReachOutside) {
  const auto package = package_for(demo_archive(), {{"quor.exec.command", kPlaceholderCommand}});
  const fs::path root = root_of(package);
  // A stale root whose source and a second entry are links to a folder outside.
  write_bytes(outside_ / "data" / "keep.txt", "keep");
  fs::create_directories(root);
  fs::create_directory_symlink(outside_ / "data", root / "source");
  fs::create_directory_symlink(outside_, root / "escape");
  // Metadata of `{}` makes the existing root invalid, so the run has to rebuild through the linked
  // entries.
  write_bytes(root / "INSTALL.json", "{}");
  const auto before = outside_install_root();

  const auto outcome = run(package);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  // `symlink_status` checks the entry itself, so this requires a real directory where the link
  // used to be.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "source")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "escape")));
  EXPECT_EQ(outside_install_root(), before);

  // A link in place of a directory on the way to the ability root is not followed either.
  const auto other = package_for(build_tar({file_entry("a", "1")}));
  // The node directory is the parent of the ability root. Replacing it with a link to the outside
  // folder must make the run fail rather than create its staging directory through the link.
  const fs::path node_dir = root_of(other).parent_path();
  fs::remove_all(node_dir);
  fs::create_directory_symlink(outside_, node_dir);
  const auto refused = run(other);
  EXPECT_TRUE(refused.error.starts_with("failed to create ability package staging directory " +
                                        root_of(other).string() + ".staging-"))
      << refused.error;
  EXPECT_TRUE(refused.error.ends_with("/source: Not a directory")) << refused.error;
  EXPECT_EQ(outside_install_root(), before);
}

}  // namespace
