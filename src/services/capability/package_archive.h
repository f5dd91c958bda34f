#pragma once
// Package archives: gzip-compressed tar payloads, decompressed by GzipFileStream and read by
// libarchive with only the tar format enabled. An archive is checked whole, to the end of its gzip
// stream, before anything is written, and its entries are then written by this module (never by
// libarchive's disk writer) below the target directory, each path walked component by component
// without following links. Only regular files and directories are accepted, judged by the type
// flags of the header blocks themselves (see tar_header_scan.h). Blocking: run on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "state/runtime_config.h"  // ArchiveLimits

struct archive;
struct archive_entry;

namespace quor::runtime::capability {

class GzipFileStream;

// An entry reader over one archive file: file, gzip, tar.
class PackageArchiveReader {
 public:
  ~PackageArchiveReader();
  PackageArchiveReader(const PackageArchiveReader&) = delete;
  PackageArchiveReader& operator=(const PackageArchiveReader&) = delete;

  // `open_package_archive`: only opening the file fails here ("open archive <path>: <error>");
  // a stream that is not one gzip layer over a tar archive fails at the first `next`.
  static std::unique_ptr<PackageArchiveReader> open(const std::filesystem::path& path,
                                                    std::string& error);

  enum class Step { kEntry, kEnd, kError };
  // Moves to the next entry; on kError `error` holds the reader's text. The end of the archive,
  // and any failure of the tar reader, first reads the gzip stream to its end: a stream that is
  // cut or fails its checks is the failure then, whatever the tar reader saw.
  Step next(std::string& error);
  // Whether the last failure was of the gzip stream itself (the payload began as gzip but is not
  // whole), rather than of the tar reading.
  bool stream_damaged() const noexcept { return stream_damaged_; }
  // The text of a failure met while reading the current entry's data.
  std::string data_error() const;
  archive_entry* entry() const noexcept { return entry_; }
  archive* handle() const noexcept { return archive_; }

 private:
  PackageArchiveReader() = default;
  Step fail(const std::string& reader_text, std::string& error);

  std::unique_ptr<GzipFileStream> stream_;
  archive* archive_ = nullptr;
  archive_entry* entry_ = nullptr;
  std::string broken_;  // why the stream cannot be read as a package archive
  bool stream_damaged_ = false;
};

// What `extract_package_archive` found: extracted (every entry is below the target), not
// extracted (not a package archive; nothing was written), or the failure text.
struct ExtractOutcome {
  bool extracted = false;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// `extract_package_archive`: reads `archive_path` twice: first to check every entry's path,
// kind, uniqueness and the limits, then to write the entries below `target_dir` (which exists
// and is empty). A failure in the second pass leaves what was written so far.
ExtractOutcome extract_package_archive(const std::filesystem::path& archive_path,
                                       const std::filesystem::path& target_dir,
                                       const ArchiveLimits& limits);

}  // namespace quor::runtime::capability
