#pragma once
// The digests that identify a capability package and what was laid out on disk for it: the
// tagged digest ("sha256:" and 64 lower-case hex digits), the package fingerprint, and the tree
// digest of a materialized source directory, with the names of archiving-tool leftovers that
// the tree digest and the package-root rule leave out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::runtime::capability {

// Files are hashed in reads of this many bytes, so memory does not grow with file size.
inline constexpr std::size_t kTreeDigestReadBytes = 16384;

// `sha256_tag`: "sha256:" followed by the lower-case hex SHA-256 of `bytes`.
std::string sha256_tag(std::string_view bytes);

// `package_fingerprint`: the tagged digest of the six values joined by line feeds (the size in
// decimal with a minus sign when negative).
std::string package_fingerprint(std::string_view package_id, std::string_view version,
                                std::string_view payload_digest, std::string_view payload_uri,
                                std::int64_t payload_size_bytes,
                                std::string_view signature_fingerprint);

// `is_ignored_package_entry`: true when the last component of `path` is "__MACOSX",
// ".DS_Store" or a name of two or more characters beginning "._". A name that is not valid UTF-8
// is never ignored.
bool is_ignored_package_entry(const std::filesystem::path& path);

// `collect_materialized_files`: appends to `out` the paths, relative to `root`, of every entry
// below `dir` (a directory below or equal to `root`), depth first with siblings in the order of
// `sort_materialized_entries`, skipping ignored entries with everything below them. A symbolic
// link anywhere fails the walk. Returns the failure text.
std::optional<std::string> collect_materialized_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& dir,
                                                      std::vector<std::filesystem::path>& out);

// The tree digest of a source directory, or the failure text.
struct TreeDigest {
  std::string digest;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// `hash_materialized_tree`: the tagged digest of the listing of `root` (one line per entry:
// "D", tab, relative path; or "F", tab, relative path, tab, size, tab, tagged content digest;
// lines joined by line feeds). Reads only; changes nothing on disk.
TreeDigest hash_materialized_tree(const std::filesystem::path& root);

}  // namespace quor::runtime::capability
