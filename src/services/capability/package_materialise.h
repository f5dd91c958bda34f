#pragma once
// Package materialisation: the ability root of one install on disk, built once per tenant, node
// and package fingerprint and reused while it still matches the package exactly. A new tree is
// built in a private staging directory beside the ability root and renamed into place in one
// step that never replaces a tree already there. Nothing outside the install root is created,
// written or removed. Blocking: run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/capability/package_archive.h"

namespace quor::runtime::capability {

// What materialisation reads of a published package: its capability name, the proof's payload
// and fingerprint fields, and its metadata.
struct PackageLayoutFields {
  std::string capability_name;
  std::string payload_uri;
  std::string payload_digest;
  std::int64_t payload_size_bytes = 0;
  std::string signature_fingerprint;
  std::string package_fingerprint;
  std::map<std::string, std::string> metadata;
};

// `MaterializedPackage`: display texts of the three paths an install keeps.
struct MaterializedPackage {
  std::string ability_root;
  std::string ability_source_root;
  std::string ability_package_root;

  bool operator==(const MaterializedPackage&) const = default;
};

// The laid-out package, or the failure text (reported under
// "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR" by the install pipeline).
struct MaterializeOutcome {
  MaterializedPackage package;
  std::string error;
  // The tree was already in place and matched; this run wrote nothing.
  bool reused = false;
  bool ok() const noexcept { return error.empty(); }
};

// Where log events of materialisation go.
inline constexpr std::string_view kMaterializeLogTarget =
    "quor_runtime::services::capability::materialize";

// The payload must be a package archive when "quor.package.archive_required" is "1", "on",
// "yes" or "true" (trimmed, any case), or when "quor.exec.command" mentions one of the three
// ability root placeholders.
bool package_archive_required(const std::map<std::string, std::string>& metadata);

// install_root / "seg-" H(tenant) / "seg-" H(node) / "seg-" H(package fingerprint), H being the
// lower-case hex SHA-256 of the text.
std::filesystem::path ability_root_path(const std::filesystem::path& install_root,
                                        std::string_view tenant_id, std::string_view node_id,
                                        std::string_view package_fingerprint);

// The failure of a layout whose stop was cancelled before it was in place.
inline constexpr std::string_view kLayoutAbandoned =
    "package layout abandoned: the install's call has ended";

// `materialize_package`: reuses a valid tree at the ability root or builds one (payload copy
// "package.tar.gz", "package.sha256", "source" with the unpacked archive or "payload.bin", and
// "INSTALL.json"). `limits` are the archive limits in force (the runtime's configuration). Once
// `stop` (if any) is cancelled, the work ends at its next block, before the move into place, with
// `kLayoutAbandoned`, and the staging directory is removed: nothing is left.
MaterializeOutcome materialize_package(const std::filesystem::path& install_root,
                                       const std::string& tenant_id, const std::string& node_id,
                                       const std::string& package_id, const std::string& version,
                                       const PackageLayoutFields& package,
                                       const std::filesystem::path& payload_path,
                                       const ArchiveLimits& limits,
                                       const sync::ShutdownToken* stop = nullptr);

// `remove_dir_if_present`: removes the directory `path` and everything below it without
// following links (a link at `path` itself is removed, not its target). An absent directory
// counts as removed. Failure: `message`, a blank, the path, ": " and the system's text.
std::optional<std::string> remove_dir_if_present(const std::filesystem::path& path,
                                                 std::string_view message);

// `absolutize_path`: an absolute path unchanged; a relative one joined onto the current
// directory (onto "." when that cannot be read).
std::filesystem::path absolutize_path(const std::filesystem::path& path);

// `is_strictly_inside_root`: true when `path` lies below `root` and is not `root` itself, after
// both are made absolute and, where they exist, canonical. A path with a ".." component is never
// inside.
bool is_strictly_inside_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quor::runtime::capability
