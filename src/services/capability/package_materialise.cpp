/*
 * Lays out a package payload on disk under a path hashed from tenant, node and package
 * fingerprint, reusing an existing layout when its install metadata and tree digest still match.
 * materialize_package builds a Layout of borrowed arguments and derived paths, then tries
 * reusable_tree. Otherwise it removes the old ability root, fills a uniquely named staging sibling
 * with build_staging, and puts it in place with move_into_place through a no-replace rename. Every
 * step below the install root goes through the descriptor-relative helpers, and each failure comes
 * back as text.
 */
#include "services/capability/package_materialise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/capability/install_metadata.h"
#include "services/capability/package_fs.h"
#include "services/capability/package_root.h"
#include "services/capability/tree_digest.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace quor::runtime::capability {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceName = "source";
constexpr const char* kStagedArchiveName = "package.tar.gz";
constexpr const char* kDigestFileName = "package.sha256";
constexpr const char* kRawPayloadName = "payload.bin";

// Renames without replacing: fails with EEXIST when `to` exists. Older C libraries lack the
// wrapper, so the system call is made directly there.
int rename_noreplace(int dir, const std::string& from, const std::string& to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  // Both names are resolved in the same directory descriptor, so the move stays inside the parent
  // of the ability root.
  return ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
  return ::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0
             ? 0
             : errno;
#endif
}

// lstat inspects the entry itself: a symbolic link at the path counts as existing here, and as not
// a directory below.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_failure_text(std::string_view message, const fs::path& path, int err) {
  return std::string(message) + " " + display_path(path) + ": " + system_error_text(err);
}

// One materialisation: its arguments and the paths derived from them.
struct Layout {
  // The reference members borrow materialize_package's parameters, so a Layout must not outlive
  // that call.
  const fs::path& install_root;
  const std::string& tenant_id;
  const std::string& package_id;
  const std::string& version;
  const PackageLayoutFields& package;
  const fs::path& payload_path;
  const ArchiveLimits& limits;
  const sync::ShutdownToken* stop = nullptr;
  bool archive_required = false;
  // Each segment is "seg-" plus the SHA-256 hex of its input, so any tenant, node or fingerprint
  // text, even one holding '/' or "..", becomes a single fixed-length component.
  std::array<std::string, 3> segments{};  // tenant, node, package fingerprint
  fs::path ability_root{};
  fs::path source{};
  fs::path metadata_file{};

  // The directory holding the ability root and its staging siblings, created when asked.
  FdResult open_parent(bool create) const {
    FdResult root;
    if (create) {
      // Only the install root is created by path; the two segment directories below it go through
      // open_dirs_at.
      root = make_dirs(install_root);
    } else {
      // Without `create`, a missing root fails with ENOENT, which remove_sibling treats as already
      // removed.
      root.fd = UniqueFd(::open(install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      root.error = root.fd ? 0 : errno;
    }
    if (!root.fd) return root;
    // Only the tenant and node segments are opened; the ability root and the staging directories
    // are entries of the directory returned.
    return open_dirs_at(root.fd.get(), {segments[0], segments[1]}, create);
  }

  // Removes the entry `name` beside the ability root; absent counts as removed.
  std::optional<std::string> remove_sibling(const std::string& name,
                                            std::string_view message) const {
    FdResult parent = open_parent(false);
    int err = parent.fd ? remove_tree_at(parent.fd.get(), name) : parent.error;
    // ENOENT, whether from the parent or from the entry, means nothing is left to remove.
    if (err == 0 || err == ENOENT) return std::nullopt;
    return path_failure_text(message, ability_root.parent_path() / name, err);
  }

  bool abandoned() const noexcept { return stop != nullptr && stop->is_cancelled(); }
};

// The tree at the ability root when it matches the package exactly; logs why it does not.
std::optional<MaterializedPackage> reusable_tree(const Layout& job) {
  // The metadata file and the source directory are checked without following links, so a link at
  // either makes the tree stale.
  if (!exists_no_follow(job.metadata_file) || !is_dir_no_follow(job.source)) return std::nullopt;
  const fs::path package_root = resolve_package_root(job.source);
  // When an archive is required, a missing or unreadable manifest alone makes the tree stale,
  // before the metadata file is read.
  if (job.archive_required) {
    if (auto failure = read_package_manifest(package_root)) {
      QUOR_LOG_WARN(kMaterializeLogTarget, "stale ability package layout detected at " +
                                               display_path(job.ability_root) + ": " + *failure +
                                               "; rebuilding from payload");
      return std::nullopt;
    }
  }
  std::optional<std::string> reason;
  // O_NOFOLLOW makes a link at the metadata path fail to open, which becomes a read failure below.
  UniqueFd file(::open(job.metadata_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  int err = file ? 0 : errno;
  // Reads to end of file in 8 KiB blocks, retrying on EINTR. A zero-byte read ends the loop with
  // err 0; any other failure leaves err set.
  for (char block[8192]; err == 0;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      err = got < 0 ? errno : 0;
      break;
    }
    text.append(block, static_cast<std::size_t>(got));
  }
  if (err != 0) {
    reason = "failed to read install metadata " + display_path(job.metadata_file) + ": " +
             system_error_text(err);
  }
  nlohmann::json stored;
  if (!reason) {
    try {
      stored = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      reason = std::string("install metadata is invalid json: ") + e.what();
    }
  }
  if (!reason) {
    const ExpectedInstall expected{job.tenant_id,
                                   job.package_id,
                                   job.version,
                                   job.package.payload_uri,
                                   job.package.payload_digest,
                                   job.package.payload_size_bytes,
                                   job.package.signature_fingerprint,
                                   job.package.package_fingerprint};
    std::string recorded;
    // Fills `recorded` with the source fingerprint held in the metadata, which is compared next
    // with a fresh hash of the tree.
    reason = install_metadata_mismatch(stored, expected, recorded);
    if (!reason) {
      // Hashing the tree catches files changed after installation even when the metadata still
      // matches.
      const TreeDigest computed = hash_materialized_tree(job.source);
      if (!computed.ok()) {
        reason = computed.error;
      } else if (computed.digest != recorded) {
        reason = "materialized source fingerprint mismatch (recorded=" + recorded +
                 ", computed=" + computed.digest + ")";
      }
    }
  }
  if (!reason) {
    return MaterializedPackage{display_path(job.ability_root), display_path(job.source),
                               display_path(package_root)};
  }
  // Only the staleness is logged; the caller removes and rebuilds the tree.
  QUOR_LOG_WARN(kMaterializeLogTarget, "stale ability package install metadata detected at " +
                                           display_path(job.ability_root) + ": " + *reason +
                                           "; rebuilding from payload");
  return std::nullopt;
}

// Fills a new staging directory beside the ability root; returns the failure text.
std::string build_staging(const Layout& job, const std::string& staging_name) {
  const fs::path staging = job.ability_root.parent_path() / staging_name;
  const fs::path staged_source = staging / kSourceName;
  // Any entry already at the staging name is removed, so the files below can be created with
  // O_EXCL.
  if (exists_no_follow(staging)) {
    if (auto failure =
            job.remove_sibling(staging_name, "failed to cleanup stale staging directory")) {
      return *failure;
    }
  }
  FdResult parent = job.open_parent(true);
  FdResult staging_dir =
      parent.fd ? open_dirs_at(parent.fd.get(), {staging_name}, true) : std::move(parent);
  FdResult source_dir = staging_dir.fd ? open_dirs_at(staging_dir.fd.get(), {kSourceName}, true)
                                       : FdResult{UniqueFd(), staging_dir.error};
  if (!source_dir.fd) {
    return "failed to create ability package staging directory " + display_path(staged_source) +
           ": " + system_error_text(source_dir.error);
  }
  const int staging_fd = staging_dir.fd.get();
  const fs::path staged_copy = staging / kStagedArchiveName;
  // The payload is copied into the staging directory first, so extraction reads a copy inside the
  // tree being built.
  if (const int err = copy_file_to_new_at(job.payload_path, staging_fd, kStagedArchiveName)) {
    return "failed to copy staged capability archive " + display_path(job.payload_path) + " -> " +
           display_path(staged_copy) + ": " + system_error_text(err);
  }
  if (const int err =
          write_new_file_at(staging_fd, kDigestFileName, job.package.payload_digest + "\n")) {
    return "failed to write package.sha256 metadata: " + system_error_text(err);
  }
  const ExtractOutcome extracted =
      extract_package_archive(staged_copy, staged_source, job.limits, job.stop);
  // Cancellation is checked before the extraction result, so an abandoned run reports
  // kLayoutAbandoned even when extraction also failed.
  if (job.abandoned()) return std::string(kLayoutAbandoned);
  if (!extracted.ok()) return extracted.error;
  fs::path package_root;
  if (job.archive_required) {
    // `extracted` false with ok() true means the payload was not an archive; that is an error only
    // when the command template needs the archive layout.
    if (!extracted.extracted) {
      return "payload is not a valid tar.gz archive required by command template placeholders";
    }
    package_root = resolve_package_root(staged_source);
    if (auto failure = read_package_manifest(package_root)) return *failure;
  } else {
    if (!extracted.extracted) {
      // A payload that is not an archive is kept as raw bytes in the source directory, so the
      // layout still holds it.
      if (const int err =
              copy_file_to_new_at(job.payload_path, source_dir.fd.get(), kRawPayloadName)) {
        return "failed to stage raw payload bytes: " + system_error_text(err);
      }
    }
    package_root = resolve_package_root(staged_source);
  }
  // The fingerprint is taken on the staged tree and recorded in the metadata; reusable_tree later
  // compares it with a hash of the tree at its final path.
  const TreeDigest source_fingerprint = hash_materialized_tree(staged_source);
  if (!source_fingerprint.ok()) return source_fingerprint.error;

  fs::path final_package_root = job.source;
  // Re-expresses the package root found in staging below the final source path. For staged_source
  // ".../stage/source" and package root ".../stage/source/pkg", rel is "pkg" and the final root is
  // job.source/"pkg". A root equal to staged_source, or outside it, maps to job.source.
  const fs::path rel = package_root.lexically_relative(staged_source);
  if (!rel.empty() && rel != "." && *rel.begin() != "..") final_package_root /= rel;

  InstallMetadata metadata{job.package.capability_name,
                           display_path(final_package_root),
                           display_path(job.ability_root),
                           display_path(job.source),
                           extracted.extracted,
                           now_unix_ms(),
                           job.package.package_fingerprint,
                           job.package_id,
                           job.package.payload_digest,
                           job.package.payload_size_bytes,
                           job.package.payload_uri,
                           job.package.signature_fingerprint,
                           source_fingerprint.digest,
                           job.tenant_id,
                           job.version};
  std::string encode_error;
  const std::string json = encode_install_metadata(metadata, encode_error);
  if (!encode_error.empty()) return "failed to encode install metadata: " + encode_error;
  // Written last, so a staging tree that has metadata has all its other files; reusable_tree
  // requires this file.
  if (const int err = write_new_file_at(staging_fd, kInstallMetadataName, json)) {
    return "failed to write install metadata: " + system_error_text(err);
  }
  return {};
}

// Moves the staging directory into place, or drops it when another run got there first.
std::string move_into_place(const Layout& job, const std::string& staging_name) {
  const fs::path staging = job.ability_root.parent_path() / staging_name;
  // Another run has already placed the ability root, so this staging copy is dropped and the
  // existing tree kept.
  if (exists_no_follow(job.ability_root)) {
    if (auto failure =
            job.remove_sibling(staging_name, "failed to cleanup redundant staging directory")) {
      return *failure;
    }
    return {};
  }
  FdResult parent = job.open_parent(true);
  if (!parent.fd) {
    return "failed to create ability root parent directory " +
           display_path(job.ability_root.parent_path()) + ": " + system_error_text(parent.error);
  }
  // The staging directory is renamed within the shared parent to the ability root's name; the
  // no-replace flag keeps a tree placed at the same time from being overwritten.
  const int err = rename_noreplace(parent.fd.get(), staging_name, job.segments[2]);
  if (err == 0) return {};
  // EEXIST, or any failure while a root now exists, means another run won the race; in both cases
  // this staging tree is dropped and the move succeeds.
  if (err != EEXIST && !exists_no_follow(job.ability_root)) {
    return "failed to move staged ability package " + display_path(staging) + " -> " +
           display_path(job.ability_root) + ": " + system_error_text(err);
  }
  if (auto failure =
          job.remove_sibling(staging_name, "failed to cleanup staging directory after race")) {
    return *failure;
  }
  return {};
}

}  // namespace

// The archive is required when the flag holds a true spelling or when the exec command uses any
// ability path placeholder. The flag is compared after UTF-8 repair, trimming and lowercasing, so
// " Yes " counts.
bool package_archive_required(const std::map<std::string, std::string>& metadata) {
  if (auto it = metadata.find("quor.package.archive_required"); it != metadata.end()) {
    const std::string value = ascii_lower(trim_unicode(to_valid_utf8(it->second)));
    if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  }
  if (auto it = metadata.find("quor.exec.command"); it != metadata.end()) {
    const std::string& command = it->second;
    for (const char* placeholder :
         {"{ability_root}", "{ability_source_root}", "{ability_package_root}"}) {
      if (command.find(placeholder) != std::string::npos) return true;
    }
  }
  return false;
}

fs::path ability_root_path(const fs::path& install_root, std::string_view tenant_id,
                           std::string_view node_id, std::string_view package_fingerprint) {
  // Builds the same three segments as materialize_package, so it names the ability root that a
  // materialisation uses for these inputs.
  return install_root / ("seg-" + security::sha256_hex(tenant_id)) /
         ("seg-" + security::sha256_hex(node_id)) /
         ("seg-" + security::sha256_hex(package_fingerprint));
}

MaterializeOutcome materialize_package(const fs::path& install_root, const std::string& tenant_id,
                                       const std::string& node_id, const std::string& package_id,
                                       const std::string& version,
                                       const PackageLayoutFields& package,
                                       const fs::path& payload_path, const ArchiveLimits& limits,
                                       const sync::ShutdownToken* stop) {
  Layout job{install_root, tenant_id, package_id, version, package, payload_path, limits, stop};
  // A cancelled run stops before touching the file system.
  if (job.abandoned()) return {{}, std::string(kLayoutAbandoned)};
  job.archive_required = package_archive_required(package.metadata);
  job.segments = {"seg-" + security::sha256_hex(tenant_id), "seg-" + security::sha256_hex(node_id),
                  "seg-" + security::sha256_hex(package.package_fingerprint)};
  job.ability_root = install_root / job.segments[0] / job.segments[1] / job.segments[2];
  job.source = job.ability_root / kSourceName;
  job.metadata_file = job.ability_root / kInstallMetadataName;

  // The third value marks the result as reused.
  if (auto reused = reusable_tree(job)) return {*reused, {}, true};

  // A root that failed reuse is removed whole before staging starts, so move_into_place can rename
  // into an empty slot.
  if (exists_no_follow(job.ability_root)) {
    if (auto failure =
            job.remove_sibling(job.segments[2], "failed to cleanup stale ability package root")) {
      return {{}, *failure};
    }
  }
  // Unique by time, process and a fresh UUID, so concurrent runs never share a staging tree.
  const std::string staging_name = job.segments[2] + ".staging-" + std::to_string(now_unix_ms()) +
                                   "-" + std::to_string(::getpid()) + "-" +
                                   new_prefixed_id("layout");
  std::string failure = build_staging(job, staging_name);
  // A layout whose caller has gone leaves no tree: its staging directory goes, whatever state
  // it was left in.
  if (job.abandoned()) {
    (void)job.remove_sibling(staging_name, "failed to cleanup abandoned staging directory");
    return {{}, std::string(kLayoutAbandoned)};
  }
  if (!failure.empty()) return {{}, failure};
  failure = move_into_place(job, staging_name);
  if (!failure.empty()) return {{}, failure};

  // The source directory is checked after the move, since another run's tree may have taken the
  // slot.
  if (!is_dir_no_follow(job.source)) {
    return {{}, "materialized source root missing after install: " + display_path(job.source)};
  }
  return {{display_path(job.ability_root), display_path(job.source),
           display_path(resolve_package_root(job.source))},
          {}};
}

std::optional<std::string> remove_dir_if_present(const fs::path& path, std::string_view message) {
  fs::path target = path;
  while (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
  const std::string name = target.filename().native();
  // An empty name (as for "/"), "." or ".." names no single entry of a parent, so it gives EINVAL.
  if (name.empty() || name == "." || name == "..") return path_failure_text(message, path, EINVAL);
  fs::path parent_path = target.parent_path();
  if (parent_path.empty()) parent_path = ".";
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    // A missing parent means the directory is absent too, which counts as removed.
    if (errno == ENOENT) return std::nullopt;
    return path_failure_text(message, path, errno);
  }
  // Removal goes through the parent descriptor, so a symbolic link at `name` is unlinked, not
  // followed.
  const int err = remove_tree_at(parent.get(), name);
  if (err == 0 || err == ENOENT) return std::nullopt;
  return path_failure_text(message, path, err);
}

fs::path absolutize_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // When the current directory cannot be read, the path stays relative under ".".
  return (ec ? fs::path(".") : cwd) / path;
}

bool is_strictly_inside_root(const fs::path& path, const fs::path& root) {
  fs::path p = absolutize_path(path);
  fs::path r = absolutize_path(root);
  for (const auto& part : p) {
    // Any ".." component rejects the path before canonicalisation, wherever it would resolve to.
    if (part == "..") return false;
  }
  std::error_code ec;
  // Canonicalisation resolves links and needs the path to exist; when it fails, the absolute path
  // is compared as written.
  if (fs::path canonical = fs::canonical(p, ec); !ec) p = std::move(canonical);
  if (fs::path canonical = fs::canonical(r, ec); !ec) r = std::move(canonical);
  // Components as the path names them: repeated separators, "." and a trailing separator do
  // not count.
  auto components = [](const fs::path& x) {
    std::vector<std::string> out;
    for (const auto& part : x) {
      if (part.empty() || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  const auto pc = components(p);
  const auto rc = components(r);
  // "Strictly" means the path needs more components than the root, so the root itself is not
  // inside. For root "/srv" and path "/srv/a", the components are {"/","srv"} and {"/","srv","a"}.
  if (pc.size() <= rc.size()) return false;
  return std::equal(rc.begin(), rc.end(), pc.begin());
}

}  // namespace quor::runtime::capability
