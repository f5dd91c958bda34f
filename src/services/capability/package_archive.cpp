#include "services/capability/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "runtime/text.h"
#include "services/capability/archive_entry_path.h"
#include "services/capability/gzip_file_stream.h"
#include "services/capability/package_fs.h"
#include "services/capability/tar_header_scan.h"

namespace quor::runtime::capability {

namespace fs = std::filesystem;

namespace {

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? to_valid_utf8(text) : std::string("unknown archive error");
}

// The tar type flag of an entry. The raw flag decides except for the two kinds accepted, where
// libarchive's reading also catches what the flag alone does not show (a sparse file described
// by extended attributes, an old-style directory stored as a file whose name ends in "/").
char entry_type_flag(archive_entry* entry, std::optional<char> raw_flag) {
  if (raw_flag && *raw_flag != '0' && *raw_flag != '5') return *raw_flag;
  if (archive_entry_hardlink(entry) != nullptr) return '1';
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return archive_entry_sparse_count(entry) > 0 ? 'S' : '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

bool is_regular_file(char flag) { return flag == '0'; }
bool is_directory(char flag) { return flag == '5'; }

std::string unsupported_type(const std::string& sanitized, char flag) {
  return "archive entry " + to_valid_utf8(sanitized) + " uses unsupported type " + flag;
}

// Headers the reader stepped over on its way to the next entry (or to the end) are entries of
// their own: each is refused unless its path is the archive's top directory.
std::string check_skipped_headers(const TarHeaderChain& chain) {
  for (const RawTarHeader& header : chain.skipped) {
    EntryPathCheck path = check_archive_entry_path(header.name);
    if (!path.ok()) return path.error;
    if (path.sanitized == ".") continue;
    return unsupported_type(path.sanitized, header.type_flag);
  }
  return {};
}

// The entry's stored path, or the failure text.
EntryPathCheck entry_path(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) path = archive_entry_pathname_utf8(entry);
  if (path == nullptr) return {{}, "archive entry path is invalid: entry has no path"};
  return check_archive_entry_path(path);
}

std::vector<std::string> split_sanitized(const std::string& sanitized) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= sanitized.size()) {
    const std::size_t end = std::min(sanitized.find('/', pos), sanitized.size());
    names.push_back(sanitized.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// True when `target` begins with `root` component by component.
bool begins_with(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  return true;
}

// Why a pass over `stream` ended early, when it did: its limit or its caller's going; empty
// otherwise. `stream` is the reader's gzip layer or the header scan's. The limit's refusal names
// what was measured, the decompressed bytes, not the file bytes the entries claim.
template <typename Stream>
std::string stream_cut_short(const Stream& stream) {
  if (stream.over_limit()) {
    return "archive decompressed bytes exceed limit (" + std::to_string(stream.decompressed()) +
           " > " + std::to_string(stream.limit()) + ")";
  }
  if (stream.stopped()) return "archive reading stopped: the install was abandoned";
  return {};
}

// What the first pass found, and how far it decompressed.
struct Inspection {
  std::string error;
  bool not_archive = false;
  // The length of the whole decompressed stream once the pass has passed it.
  std::uint64_t stream_bytes = 0;
  // Everything the pass decompressed: the reader and the header scan.
  std::uint64_t decompressed = 0;
};

// The entries of the first pass, checked one by one. Sets `not_archive` when the payload is not a
// package archive at all. Neither the reader nor the header scan decompresses more than
// `archive_stream_budget`.
std::string inspect_entries(const fs::path& archive_path, const ArchiveLimits& limits,
                            const sync::ShutdownToken* stop, PackageArchiveReader& reader,
                            std::unique_ptr<TarHeaderScan>& headers, bool& not_archive) {
  std::string error;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::unordered_set<std::string> seen;
  for (;;) {
    const auto step = reader.next(error);
    if (step == PackageArchiveReader::Step::kError) {
      if (auto cut = stream_cut_short(reader); !cut.empty()) return cut;
      // Before the first entry, a tar reading failure means the payload is something else; a
      // damaged gzip stream never does.
      if (count == 0 && !reader.stream_damaged()) {
        not_archive = true;
        return {};
      }
      return "failed to inspect archive entry: " + error;
    }
    // Opened only once the payload has shown itself to be a tar archive.
    if (!headers) {
      headers = TarHeaderScan::open(archive_path, error);
      if (!headers) return "failed to inspect archive entry: " + error;
      headers->stream().stop_on(stop);
      headers->stream().set_limit(archive_stream_budget(limits));
    }
    const TarHeaderChain chain = headers->chain_at(
        static_cast<std::uint64_t>(archive_read_header_position(reader.handle())), error);
    if (!error.empty()) {
      if (auto cut = stream_cut_short(headers->stream()); !cut.empty()) return cut;
      return "failed to inspect archive entry: " + error;
    }
    if (auto refused = check_skipped_headers(chain); !refused.empty()) return refused;
    if (step == PackageArchiveReader::Step::kEnd) break;
    archive_entry* entry = reader.entry();
    EntryPathCheck path = entry_path(entry);
    if (!path.ok()) return path.error;
    if (path.sanitized == ".") continue;
    const char flag = entry_type_flag(entry, chain.type_flag);
    if (!is_regular_file(flag) && !is_directory(flag)) {
      return unsupported_type(path.sanitized, flag);
    }
    if (!seen.insert(path.sanitized).second) {
      return "archive contains duplicate entry path: " + to_valid_utf8(path.sanitized);
    }
    ++count;
    if (count > limits.max_entries) {
      return "archive entry count exceeds limit (" + std::to_string(count) + " > " +
             std::to_string(limits.max_entries) + ")";
    }
    if (is_regular_file(flag)) {
      const auto size =
          static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (__builtin_add_overflow(total, size, &total)) {
        return "archive total file bytes overflowed u64";
      }
      if (total > limits.max_bytes) {
        return "archive extracted file bytes exceed limit (" + std::to_string(total) + " > " +
               std::to_string(limits.max_bytes) + ")";
      }
    }
  }
  if (count == 0) return "archive has no entries";
  return {};
}

// First pass: every entry checked, nothing written.
Inspection inspect_archive(const fs::path& archive_path, const ArchiveLimits& limits,
                           const sync::ShutdownToken* stop) {
  Inspection out;
  std::string error;
  auto reader =
      PackageArchiveReader::open(archive_path, error, stop, archive_stream_budget(limits));
  if (!reader) {
    out.not_archive = true;
    return out;
  }
  std::unique_ptr<TarHeaderScan> headers;
  out.error = inspect_entries(archive_path, limits, stop, *reader, headers, out.not_archive);
  out.stream_bytes = reader->decompressed();
  out.decompressed = out.stream_bytes + (headers ? headers->stream().decompressed() : 0);
  return out;
}

// Writes the current entry's data into `name` in `dir`, a new file.
std::string write_entry_file(PackageArchiveReader& reader, int dir, const std::string& name,
                             const fs::path& target) {
  UniqueFd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    return "failed to materialize archive file " + display_path(target) + ": " +
           system_error_text(errno);
  }
  const auto expected =
      static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(reader.entry())));
  std::vector<char> buffer(kArchiveReadBlockBytes);
  std::uint64_t copied = 0;
  for (;;) {
    const la_ssize_t got = archive_read_data(reader.handle(), buffer.data(), buffer.size());
    if (got < 0) {
      return "failed to extract archive file " + display_path(target) + ": " + reader.data_error();
    }
    if (got == 0) break;
    if (const int err = write_all(file.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return "failed to extract archive file " + display_path(target) + ": " +
             system_error_text(err);
    }
    copied += static_cast<std::uint64_t>(got);
  }
  if (copied != expected) {
    return "archive entry " + display_path(target) +
           " copied unexpected size (expected=" + std::to_string(expected) +
           ", copied=" + std::to_string(copied) + ")";
  }
  if (::close(file.release()) != 0) {
    return "failed to extract archive file " + display_path(target) + ": " +
           system_error_text(errno);
  }
  return {};
}

// Second pass: the entries of `reader` written below `target_dir`.
std::string write_entries(PackageArchiveReader* reader, const fs::path& target_dir) {
  std::string error;
  UniqueFd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return "failed to create archive directory " + display_path(target_dir) + ": " +
           system_error_text(errno);
  }
  bool first = true;
  for (;;) {
    const auto step = reader->next(error);
    if (step == PackageArchiveReader::Step::kEnd) break;
    if (step == PackageArchiveReader::Step::kError) {
      return (first ? "failed to iterate archive entries: " : "failed to read archive entry: ") +
             error;
    }
    first = false;
    archive_entry* entry = reader->entry();
    EntryPathCheck path = entry_path(entry);
    if (!path.ok()) return path.error;
    if (path.sanitized == ".") continue;
    const fs::path target = target_dir / path.sanitized;
    if (!begins_with(target, target_dir)) {
      return "archive entry escapes extraction root: " + to_valid_utf8(path.sanitized);
    }
    std::vector<std::string> names = split_sanitized(path.sanitized);
    const char flag = entry_type_flag(entry, std::nullopt);
    if (is_directory(flag)) {
      FdResult dir = open_dirs_at(root.get(), names, true);
      if (!dir.fd) {
        return "failed to create archive directory " + display_path(target) + ": " +
               system_error_text(dir.error);
      }
    } else if (is_regular_file(flag)) {
      const std::string leaf = names.back();
      names.pop_back();
      const fs::path parent = target.parent_path();
      FdResult dir = open_dirs_at(root.get(), names, true);
      if (!dir.fd) {
        return "failed to create archive parent directory " + display_path(parent) + ": " +
               system_error_text(dir.error);
      }
      if (auto failure = write_entry_file(*reader, dir.fd.get(), leaf, target); !failure.empty()) {
        return failure;
      }
    } else {
      return "archive entry " + to_valid_utf8(path.sanitized) +
             " has disallowed type in extraction pass";
    }
  }
  return {};
}

// The second pass, over a stream that the first pass found to be `stream_bytes` long: it is read
// no further than that. `decompressed` counts what was read.
std::string write_archive(const fs::path& archive_path, const fs::path& target_dir,
                          std::uint64_t stream_bytes, const sync::ShutdownToken* stop,
                          std::uint64_t& decompressed) {
  std::string error;
  auto reader = PackageArchiveReader::open(archive_path, error, stop, stream_bytes);
  if (!reader) return "failed to reopen archive for extraction: " + error;
  std::string failure = write_entries(reader.get(), target_dir);
  decompressed = reader->decompressed();
  return failure;
}

}  // namespace

PackageArchiveReader::~PackageArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

namespace {

// libarchive's read callback: the next decompressed block of the package's gzip stream.
la_ssize_t package_archive_read_block(archive* a, void* client, const void** buffer) {
  auto* stream = static_cast<GzipFileStream*>(client);
  const std::string_view data = stream->read();
  *buffer = data.data();
  if (!data.empty()) return static_cast<la_ssize_t>(data.size());
  if (stream->failure().empty()) return 0;
  archive_set_error(a, EIO, "%s", stream->failure().c_str());
  return -1;
}

}  // namespace

std::unique_ptr<PackageArchiveReader> PackageArchiveReader::open(const fs::path& path,
                                                                 std::string& error,
                                                                 const sync::ShutdownToken* stop,
                                                                 std::uint64_t limit) {
  std::unique_ptr<GzipFileStream> stream = GzipFileStream::open(path, error);
  if (!stream) return nullptr;
  // Set before libarchive's opening, which already reads the first block.
  stream->stop_on(stop);
  stream->set_limit(limit);
  std::unique_ptr<PackageArchiveReader> reader(new PackageArchiveReader());
  reader->stream_ = std::move(stream);
  // A package archive is exactly one gzip layer over tar. The gzip layer is ours and libarchive
  // reads only tar from it: no uncompressed tar and no gzip inside gzip passes, and none of the
  // zip, cpio or iso images that its other formats would accept.
  if (!reader->stream_->is_gzip()) {
    reader->broken_ = reader->stream_->failure().empty()
                          ? std::string("payload is not a gzip-compressed tar archive")
                          : reader->stream_->failure();
    return reader;
  }
  reader->archive_ = archive_read_new();
  if (reader->archive_ == nullptr) {
    reader->broken_ = system_error_text(ENOMEM);
    return reader;
  }
  archive_read_support_format_tar(reader->archive_);
  if (archive_read_open(reader->archive_, reader->stream_.get(), nullptr,
                        package_archive_read_block, nullptr) != ARCHIVE_OK) {
    reader->broken_ = archive_text(reader->archive_);
  }
  return reader;
}

std::uint64_t PackageArchiveReader::limit() const noexcept { return stream_->limit(); }

std::uint64_t PackageArchiveReader::decompressed() const noexcept {
  return stream_->decompressed();
}

bool PackageArchiveReader::read_rest(std::uint64_t allowance) {
  std::uint64_t until = 0;
  if (__builtin_add_overflow(stream_->decompressed(), allowance, &until)) until = UINT64_MAX;
  stream_->set_limit(std::min(stream_->limit(), until));
  return stream_->drain();
}

PackageArchiveReader::Step PackageArchiveReader::stream_failure(std::string& error) {
  over_limit_ = stream_->over_limit();
  stopped_ = stream_->stopped();
  stream_damaged_ = !over_limit_ && !stopped_;
  error = stream_->failure();
  return Step::kError;
}

PackageArchiveReader::Step PackageArchiveReader::fail(const std::string& reader_text,
                                                      std::string& error) {
  if (stream_->is_gzip()) {
    // The stream failed under the tar reader: damaged, too long or stopped.
    if (!stream_->failure().empty()) return stream_failure(error);
    // A stretch more tells a cut or corrupt stream (what a small package shows) from a whole
    // one. A stream that goes on past it is not drained: the tar reader's failure stands, and a
    // large gzip payload that is not tar costs no more than that stretch.
    if (!read_rest(kArchiveTailBytes) && !stream_->over_limit()) return stream_failure(error);
  }
  error = reader_text;
  return Step::kError;
}

PackageArchiveReader::Step PackageArchiveReader::next(std::string& error) {
  if (!broken_.empty()) return fail(broken_, error);
  const int r = archive_read_next_header(archive_, &entry_);
  // The tar reader stops at the archive's end marker; the rest of the stream, with the trailer
  // that checks the whole, is read here: padding and trailer are all it should hold, so a
  // bounded stretch past the marker, whatever room the limit still leaves.
  if (r == ARCHIVE_EOF) return read_rest(kArchiveTailBytes) ? Step::kEnd : stream_failure(error);
  // A warning (a name that does not convert to the locale, say) still delivers the entry.
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return Step::kEntry;
  return fail(archive_text(archive_), error);
}

std::string PackageArchiveReader::data_error() const {
  return stream_->failure().empty() ? archive_text(archive_) : stream_->failure();
}

std::uint64_t archive_stream_budget(const ArchiveLimits& limits) {
  std::uint64_t slots = 0;
  std::uint64_t overhead = 0;
  std::uint64_t budget = 0;
  if (__builtin_add_overflow(limits.max_entries, 1, &slots) ||
      __builtin_mul_overflow(slots, kArchiveEntryOverheadBytes, &overhead) ||
      __builtin_add_overflow(limits.max_bytes, kArchiveTailBytes, &budget) ||
      __builtin_add_overflow(budget, overhead, &budget)) {
    return UINT64_MAX;
  }
  return budget;
}

ExtractOutcome extract_package_archive(const fs::path& archive_path, const fs::path& target_dir,
                                       const ArchiveLimits& limits,
                                       const sync::ShutdownToken* stop) {
  ExtractOutcome out;
  Inspection inspection = inspect_archive(archive_path, limits, stop);
  out.decompressed_bytes = inspection.decompressed;
  if (!inspection.error.empty()) {
    out.error = std::move(inspection.error);
    return out;
  }
  if (inspection.not_archive) return out;
  std::uint64_t written = 0;
  out.error = write_archive(archive_path, target_dir, inspection.stream_bytes, stop, written);
  out.decompressed_bytes += written;
  out.extracted = out.error.empty();
  return out;
}

}  // namespace quor::runtime::capability
