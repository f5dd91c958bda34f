#pragma once
// Package archives: gzip-compressed tar payloads, decompressed by GzipFileStream and read by
// libarchive with only the tar format enabled. An archive is checked whole, to the end of its gzip
// stream, before anything is written, and its entries are then written by this module (never by
// libarchive's disk writer) below the target directory, each path walked component by component
// without following links. Only regular files and directories are accepted, judged by the type
// flags of the header blocks themselves (see tar_header_scan.h). No pass decompresses more than
// the limits allow, and every pass stops at its next block once its caller has gone. Blocking:
// run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/sync/shutdown_token.h"
#include "state/runtime_config.h"  // ArchiveLimits

struct archive;
struct archive_entry;

namespace quor::runtime::capability {

class GzipFileStream;

// What a package's decompressed stream may hold beyond its file data: for each entry the entry
// limit allows (and one more), room for header blocks, extension headers and padding; once, the
// end marker and the zeros that pad an archive to whole records. The share of the metadata does
// not follow the entries counted so far: headers that count as no entry (the top directory,
// global extended headers) and extension records take it up as well. After the archive's end
// marker, the rest of the stream is read no more than `kArchiveTailBytes` further.
inline constexpr std::uint64_t kArchiveEntryOverheadBytes = 16 * 1024;
inline constexpr std::uint64_t kArchiveTailBytes = 1024 * 1024;

// As far as a package's stream is ever decompressed, fixed by the limits for the whole pass:
// `max_bytes` + (`max_entries` + 1) * `kArchiveEntryOverheadBytes` + `kArchiveTailBytes`.
std::uint64_t archive_stream_budget(const ArchiveLimits& limits);

// An entry reader over one archive file: file, gzip, tar.
class PackageArchiveReader {
 public:
  ~PackageArchiveReader();
  PackageArchiveReader(const PackageArchiveReader&) = delete;
  PackageArchiveReader& operator=(const PackageArchiveReader&) = delete;

  // `open_package_archive`: only opening the file fails here ("open archive <path>: <error>");
  // a stream that is not one gzip layer over a tar archive fails at the first `next`. The stream
  // is decompressed no further than `limit` bytes, nor more than `kArchiveTailBytes` past what
  // was decompressed when the archive's end marker was reached, and not at all once `stop` (if
  // any) is cancelled.
  static std::unique_ptr<PackageArchiveReader> open(const std::filesystem::path& path,
                                                    std::string& error,
                                                    const sync::ShutdownToken* stop = nullptr,
                                                    std::uint64_t limit = UINT64_MAX);

  enum class Step { kEntry, kEnd, kError };
  // Moves to the next entry; on kError `error` holds the reader's text. The end of the archive
  // first reads the gzip stream to its end, within the limit and the tail allowance: a stream
  // that is cut, fails its checks or goes on past them is the failure then. A failure of the tar
  // reader reads on only a bounded stretch (`kArchiveTailBytes`) to tell a damaged stream from
  // one that is whole but not tar, so that a large gzip payload that is not an archive is never
  // drained.
  Step next(std::string& error);
  // Whether the last failure was of the gzip stream itself (the payload began as gzip but is not
  // whole), rather than of the tar reading.
  bool stream_damaged() const noexcept { return stream_damaged_; }
  // Whether the last failure was the stream holding more than the limit allows.
  bool over_limit() const noexcept { return over_limit_; }
  // Whether the last failure was the stop.
  bool stopped() const noexcept { return stopped_; }
  // The bound on the decompressed bytes in force now: the limit given, lowered to the tail
  // allowance once the archive's end was reached.
  std::uint64_t limit() const noexcept;
  // The decompressed bytes read so far.
  std::uint64_t decompressed() const noexcept;
  // The text of a failure met while reading the current entry's data.
  std::string data_error() const;
  archive_entry* entry() const noexcept { return entry_; }
  archive* handle() const noexcept { return archive_; }

 private:
  PackageArchiveReader() = default;
  Step fail(const std::string& reader_text, std::string& error);
  Step stream_failure(std::string& error);
  // Reads the rest of the stream, but not more than `allowance` further; true when it ended whole.
  bool read_rest(std::uint64_t allowance);

  std::unique_ptr<GzipFileStream> stream_;
  archive* archive_ = nullptr;
  archive_entry* entry_ = nullptr;
  std::string broken_;  // why the stream cannot be read as a package archive
  bool stream_damaged_ = false;
  bool over_limit_ = false;
  bool stopped_ = false;
};

// What `extract_package_archive` found: extracted (every entry is below the target), not
// extracted (not a package archive; nothing was written), or the failure text.
struct ExtractOutcome {
  bool extracted = false;
  std::string error;
  // The decompressed bytes read by all passes together (the header scan's included).
  std::uint64_t decompressed_bytes = 0;
  bool ok() const noexcept { return error.empty(); }
};

// `extract_package_archive`: reads `archive_path` twice: first to check every entry's path,
// kind, uniqueness and the limits, then to write the entries below `target_dir` (which exists
// and is empty). A failure in the second pass leaves what was written so far. The file bytes
// that the entries' headers claim beyond `max_bytes` fail the first pass with "archive extracted
// file bytes exceed limit (<total> > <max_bytes>)". A stream that decompresses to more than
// `archive_stream_budget`, or to more than `kArchiveTailBytes` past the archive's end marker,
// fails it with "archive decompressed bytes exceed limit (<read> > <bound>)", naming the bytes
// read and the bound in force. Once `stop` is cancelled, reading ends at its next block with a
// failure.
ExtractOutcome extract_package_archive(const std::filesystem::path& archive_path,
                                       const std::filesystem::path& target_dir,
                                       const ArchiveLimits& limits,
                                       const sync::ShutdownToken* stop = nullptr);

}  // namespace quor::runtime::capability
