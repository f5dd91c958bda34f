#pragma once
// The payload store on disk: the store directory (private to the runtime's user), the names of
// its files, and the file work of uploads and downloads. Functions marked "blocking" wait on the
// disk and belong on the blocking pool (`run_blocking`); nothing here touches the records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/common/blocking.h"
#include "services/common/operation.h"

namespace quor::runtime::payload_transfer {

inline constexpr std::string_view kPayloadUriPrefix = "quor://payloads/";
// Data frames are gathered in memory and written in runs of about this many bytes, so that the
// file is written (and hashed) on the blocking pool once per run rather than once per frame.
inline constexpr std::size_t kUploadRunBytes = 4u << 20;
// A run also goes to the file once it holds this many chunks, so that frames which each start a
// chunk of their own (small ones placed out of order) cost a bounded amount of bookkeeping.
inline constexpr std::size_t kUploadRunChunks = 1024;
// Smaller frames are copied into their run; this size and larger ones keep their own buffer,
// which costs nothing in proportion.
inline constexpr std::size_t kUploadOwnBufferBytes = 64u << 10;
// The largest `data` of one download chunk.
inline constexpr std::size_t kDownloadChunkSize = 65536;

// The failure text of a file operation; none on success.
using FileError = std::optional<std::string>;

// store directory / (".tmp-" + upload id), and store directory / (payload id + ".bin").
std::filesystem::path temp_payload_path(const std::filesystem::path& dir,
                                        std::string_view upload_id);
std::filesystem::path stored_payload_path(const std::filesystem::path& dir,
                                          std::string_view payload_id);

// Blocking. Creates the store directory and its missing parents with mode 0700; with
// `is_default` (a folder under the shared temporary directory) every component below
// `temp_dir` must be a real directory of this user.
FileError ensure_store_dir(const std::filesystem::path& dir, const std::filesystem::path& temp_dir,
                           bool is_default);

// Blocking. Renames the temporary file to its stored name.
FileError rename_payload(const std::filesystem::path& from, const std::filesystem::path& to);

// Blocking. Removes a file; a failure is of no interest to any caller.
void remove_payload_file(const std::filesystem::path& path) noexcept;

// One data frame's bytes and the offset they go to.
struct UploadChunk {
  std::int64_t offset = 0;
  std::string data;
};

// The temporary file of one upload. From `create` until `keep`, the file is the upload's to
// remove: `discard` does it, and the destructor does it for an upload torn down without either.
class UploadFile {
 public:
  explicit UploadFile(std::filesystem::path path);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Blocking. Creates the file for writing, mode 0600 (an existing one is truncated).
  FileError create();
  // Blocking. Writes the chunks in their order, each run of adjoining chunks in one system call,
  // so that of two chunks over the same bytes the later one wins. Failure: the system's text.
  FileError write(const std::vector<UploadChunk>& chunks);
  // Blocking. Closes the file: "flush failed: <text>".
  FileError finish();
  // Blocking. Closes and removes the file; failures are ignored.
  void discard() noexcept;
  // The file now lives on under its stored name.
  void keep() { owned_ = false; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = false;
};

// One chunk of a download.
struct PayloadChunk {
  std::string data;
  std::int64_t offset = 0;
  bool eof = false;
};

// Reads the byte range [start, end) of a stored payload from its open file, a few chunks at a
// time, so that a download never holds more than one batch in memory.
class PayloadFileReader {
 public:
  // Blocking. Opens the file and checks that it holds the whole range, so that a file shorter
  // than its record fails before any byte is sent. Failures: INTERNAL "failed to open payload
  // file <path>: <text>", DATA_LOSS "payload file truncated while streaming <path>
  // (expected_end=<end>, actual_end=<where the file ends>)".
  static std::variant<std::unique_ptr<PayloadFileReader>, Status> open(
      const std::filesystem::path& path, std::int64_t start, std::int64_t end);
  ~PayloadFileReader();
  PayloadFileReader(const PayloadFileReader&) = delete;
  PayloadFileReader& operator=(const PayloadFileReader&) = delete;

  bool done() const { return pos_ >= end_; }
  // Blocking. The next chunks, at most `max_chunks`, each of at most kDownloadChunkSize bytes
  // (a short read gives a short chunk); the chunk that reaches `end` has `eof`. Failures:
  // INTERNAL "read failed: <text>", DATA_LOSS as in `open` when the file ends early.
  std::variant<std::vector<PayloadChunk>, Status> read_chunks(std::size_t max_chunks);

 private:
  PayloadFileReader(std::filesystem::path path, int fd, std::int64_t start, std::int64_t end);
  Status truncated() const;

  std::filesystem::path path_;
  int fd_;
  std::int64_t pos_;
  std::int64_t end_;
};

}  // namespace quor::runtime::payload_transfer
