/*
 * Computes the digests that identify a capability package: a tagged SHA-256 of bytes, a
 * fingerprint over six joined values, and a digest of a directory tree laid out on disk.
 * collect_materialized_files walks the tree depth first in sort_materialized_entries order and
 * refuses symbolic links. hash_materialized_tree then lstats each collected path again, hashes
 * regular files in fixed-size reads, and builds a text listing whose tagged digest is the result.
 * Failures come back as text, not exceptions.
 */
#include "services/capability/tree_digest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"
#include "runtime/text.h"
#include "services/capability/package_entry_order.h"
#include "services/capability/package_fs.h"

namespace quor::runtime::capability {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSymlinkEntry =
    "materialized package contains unsupported symlink entry: ";

// `path` with `root`'s leading components removed; the whole path when it is not below `root`.
fs::path relative_to_root(const fs::path& path, const fs::path& root) {
  // Purely lexical, with no file system access; a first component of ".." means the path lies
  // outside the root.
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return path;
  return rel;
}

// The entries of `dir`, or the errno value of opening it. Entries the listing cannot read are
// left out.
std::vector<fs::path> list_dir(const fs::path& dir, int& err) {
  std::vector<fs::path> entries;
  // `err` is written only on failure, so callers must start it at 0.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    err = errno;
    return entries;
  }
  // readdir's order is unspecified, which is why callers sort.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(dir / name);
  }
  ::closedir(listing);
  return entries;
}

// The tagged digest of the file's contents, or the failure text.
TreeDigest hash_file(const fs::path& full) {
  // O_NOFOLLOW makes the open fail if the last component is now a symbolic link. O_NONBLOCK keeps
  // the open of a FIFO from waiting for a writer.
  UniqueFd file(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    return {
        {},
        "failed to open materialized file " + display_path(full) + ": " + system_error_text(errno)};
  }
  security::detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // A failed context allocation or digest init is reported with ENOMEM's text.
    return {{},
            "failed to read materialized file " + display_path(full) + ": " +
                system_error_text(ENOMEM)};
  }
  std::array<unsigned char, kTreeDigestReadBytes> block{};
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return {{},
              "failed to read materialized file " + display_path(full) + ": " +
                  system_error_text(errno)};
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return {"sha256:" + hex_digest(digest), {}};
}

}  // namespace

std::string sha256_tag(std::string_view bytes) { return "sha256:" + security::sha256_hex(bytes); }

std::string package_fingerprint(std::string_view package_id, std::string_view version,
                                std::string_view payload_digest, std::string_view payload_uri,
                                std::int64_t payload_size_bytes,
                                std::string_view signature_fingerprint) {
  std::string text;
  // Fields are joined by line feeds with none after the last: id "p", version "1", digest "d", uri
  // "u", size 42 and signature "s" hash "p\n1\nd\nu\n42\ns".
  text.append(package_id).append("\n");
  text.append(version).append("\n");
  text.append(payload_digest).append("\n");
  text.append(payload_uri).append("\n");
  text.append(std::to_string(payload_size_bytes)).append("\n");
  text.append(signature_fingerprint);
  return sha256_tag(text);
}

bool is_ignored_package_entry(const fs::path& path) {
  const std::string name = path.filename().native();
  // Names that are not valid UTF-8 are never ignored, so they stay in the walk and the digest.
  if (!is_valid_utf8(name)) return false;
  return name == "__MACOSX" || name == ".DS_Store" || (name.size() >= 2 && name.starts_with("._"));
}

std::optional<std::string> collect_materialized_files(const fs::path& root, const fs::path& dir,
                                                      std::vector<fs::path>& out) {
  int err = 0;
  std::vector<fs::path> entries = list_dir(dir, err);
  if (err != 0) {
    return "failed to read materialized directory " + display_path(dir) + ": " +
           system_error_text(err);
  }
  // Sorting before the walk makes the order independent of readdir, so the same tree always gives
  // the same list.
  sort_materialized_entries(entries, root);
  for (const auto& entry : entries) {
    // An ignored directory is skipped whole, with nothing below it visited.
    if (is_ignored_package_entry(entry)) continue;
    fs::path rel = relative_to_root(entry, root);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is seen as one instead of as its target.
    if (::lstat(entry.c_str(), &st) != 0) {
      return "failed to read materialized entry metadata: " + system_error_text(errno);
    }
    if (S_ISLNK(st.st_mode)) return std::string(kSymlinkEntry) + display_path(rel);
    // A directory is recorded before its contents, so parents always come before children in the
    // listing.
    out.push_back(std::move(rel));
    if (S_ISDIR(st.st_mode)) {
      if (auto failure = collect_materialized_files(root, entry, out)) return failure;
    }
  }
  return std::nullopt;
}

TreeDigest hash_materialized_tree(const fs::path& root) {
  struct stat root_st {};
  // stat follows links, so a root that is a link to a directory is accepted; only entries below it
  // are held to the no-link rule.
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return {{}, "materialized source root missing: " + display_path(root)};
  }
  std::vector<fs::path> entries;
  if (auto failure = collect_materialized_files(root, root, entries)) return {{}, *failure};

  std::string listing;
  for (const auto& rel : entries) {
    const fs::path full = root / rel;
    const std::string rel_text = display_path(rel);
    struct stat st {};
    // Each entry is checked again because the tree may have changed since the walk; a link that
    // appeared since still fails.
    if (::lstat(full.c_str(), &st) != 0) {
      return {{},
              "failed to read materialized entry metadata " + display_path(full) + ": " +
                  system_error_text(errno)};
    }
    // The separator goes before every line but the first, so the listing has no trailing line
    // feed.
    if (!listing.empty()) listing += '\n';
    if (S_ISLNK(st.st_mode)) {
      return {{}, std::string(kSymlinkEntry) + rel_text};
    } else if (S_ISDIR(st.st_mode)) {
      listing.append("D\t").append(rel_text);
    } else if (S_ISREG(st.st_mode)) {
      TreeDigest file = hash_file(full);
      if (!file.ok()) return file;
      // A 5-byte file at a/b gives "F\ta/b\t5\tsha256:" and its 64 hex digits; a directory a gives
      // "D\ta".
      listing.append("F\t").append(rel_text).append("\t");
      listing.append(std::to_string(static_cast<std::uint64_t>(st.st_size))).append("\t");
      listing.append(file.digest);
    } else {
      // Devices, FIFOs and sockets end the digest with a failure.
      return {{}, "materialized package contains unsupported entry type: " + rel_text};
    }
  }
  // A root with no entries gives the tagged digest of an empty listing.
  return {sha256_tag(listing), {}};
}

}  // namespace quor::runtime::capability
