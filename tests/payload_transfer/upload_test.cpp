/*
 * Tests the upload operation through scripted and generated frame streams. It covers where the
 * bytes of each data frame land, how the size and digest come out, and which frame orders are
 * refused. It also checks what stays on disk and in the registry after success, refusal or a
 * broken stream. A bounded-memory test samples the allocator while frames are produced on demand.
 * The last test drives UploadFile directly to check that it removes its temporary file on
 * destruction unless keep() was called.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "payload_transfer/payload_fixture.h"
#include "runtime/security/crypto.h"
#include "services/payload_transfer/payload_files.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
namespace pt = runtime::payload_transfer;

// The digest form that uploads report and accept as a final frame: "sha256:" followed by the hex
// text.
std::string digest_of(const std::string& bytes) {
  return "sha256:" + runtime::security::sha256_hex(bytes);
}

// `n` bytes that differ from position to position, starting with `seed`.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  // Repeats every 23 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

using PayloadUpload = PayloadTest;

TEST_F(PayloadUpload, StoresTheFileAndRegistersItsRecord) {
  const std::string bytes = pattern(20000);
  UploadFrame init = init_frame("tenant-a", 20000, {{"kind", "blob"}});
  auto* envelope = init.mutable_init_body()->mutable_envelope();
  envelope->set_request_id("req-upload-1");
  envelope->set_trace_id("trace-1");
  init.mutable_init_body()->mutable_content()->set_content_type("application/octet-stream");

  // The final frame arrives before the last data frame and is still accepted. The digest is
  // checked over all 20000 bytes, not over those received before the final frame.
  auto outcome = upload({init, data_frame(bytes.substr(0, 12000), 0), final_frame(digest_of(bytes)),
                         data_frame(bytes.substr(12000), 12000)});
  ASSERT_TRUE(outcome.has_reply()) << outcome.status().message;
  const auto& reply = outcome.reply();
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().request_id(), "req-upload-1");
  EXPECT_EQ(reply.header().trace_id(), "trace-1");
  EXPECT_EQ(reply.header().status(), "completed");

  const v1::PayloadRef& ref = reply.ref();
  // The URI is the fixed prefix followed by 32 more characters.
  ASSERT_EQ(ref.uri().rfind("quor://payloads/payload-", 0), 0u) << ref.uri();
  EXPECT_EQ(ref.uri().size(), std::string("quor://payloads/payload-").size() + 32);
  EXPECT_EQ(ref.digest(), digest_of(bytes));
  EXPECT_EQ(ref.size_bytes(), 20000);
  EXPECT_EQ(ref.content().content_type(), "application/octet-stream");
  EXPECT_EQ(ref.labels().at("kind"), "blob");
  EXPECT_EQ(ref.expires_at_unix_ms(), 0);

  const auto record = state().payload_transfer->payloads.get(ref.uri());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->tenant_id, "tenant-a");
  EXPECT_EQ(record->payload_ref.SerializeAsString(), ref.SerializeAsString());
  const std::string payload_id = ref.uri().substr(std::string("quor://payloads/").size());
  // The file is named after the payload id with ".bin" and is the only entry in the store, so no
  // temporary file is left behind.
  EXPECT_EQ(record->file_path, store() / (payload_id + ".bin"));
  EXPECT_EQ(read_file(record->file_path), bytes);
  EXPECT_EQ(store_files(), std::vector<std::string>{payload_id + ".bin"});

  struct stat info {};
  ASSERT_EQ(::stat(store().c_str(), &info), 0);
  // The store directory must be accessible to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

struct Frame {
  std::string bytes;
  std::int64_t offset;
};
struct PlacementCase {
  const char* name;
  std::vector<Frame> frames;
  std::int64_t total_size;
};

// The bytes the frames leave behind: each one written at max(offset, 0).
std::string expected_bytes(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) {
    // Negative offsets are clamped to 0. The buffer grows to the highest end written, and later
    // frames overwrite earlier bytes. For append_then_overwrite_head, 10 bytes at 0 and 5 at 10
    // give 15 bytes, and then "XYZ" replaces the first 3.
    const auto at = static_cast<std::size_t>(std::max<std::int64_t>(f.offset, 0));
    if (out.size() < at + f.bytes.size()) out.resize(at + f.bytes.size());
    out.replace(at, f.bytes.size(), f.bytes);
  }
  return out;
}

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PayloadPlacement : public PayloadTest, public ::testing::WithParamInterface<PlacementCase> {};

// Frames of `size` bytes at 0, size, 2 * size, ... up to `total`, each with its own pattern.
std::vector<Frame> in_order(std::size_t size, std::size_t total) {
  std::vector<Frame> frames;
  // The last frame holds whatever is left. For 9 MiB + 5 bytes in 1 MiB frames, that is nine full
  // frames and one of 5 bytes. Each frame's seed cycles through 26 letters.
  for (std::size_t at = 0; at < total; at += size) {
    frames.push_back({pattern(std::min(size, total - at), static_cast<char>('a' + at / size % 26)),
                      static_cast<std::int64_t>(at)});
  }
  return frames;
}

// Appends `more` after `frames`, to describe an in-order stream followed by overwrites.
std::vector<Frame> with(std::vector<Frame> frames, const std::vector<Frame>& more) {
  frames.insert(frames.end(), more.begin(), more.end());
  return frames;
}

constexpr std::size_t kMiB = 1 << 20;

// The size is the highest end offset written; frames overwrite and append, in any mix and across
// the runs in which frames are written. Bytes that arrive in order are hashed as they come, the
// others by reading the file back: the digest is that of the stored bytes either way.
TEST_P(PayloadPlacement, LeavesTheBytesOfEveryFrameInPlace) {
  const PlacementCase& c = GetParam();
  std::vector<UploadItem> items{init_frame("tenant-a", c.total_size)};
  for (const Frame& f : c.frames) items.emplace_back(data_frame(f.bytes, f.offset));
  auto outcome = upload(std::move(items));
  ASSERT_TRUE(outcome.has_reply()) << outcome.status().message;
  ASSERT_FALSE(outcome.reply().has_error()) << outcome.reply().error().message();
  const std::string want = expected_bytes(c.frames);
  const auto& ref = outcome.reply().ref();
  EXPECT_EQ(ref.size_bytes(), static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(ref.digest(), digest_of(want));
  EXPECT_EQ(read_file(state().payload_transfer->payloads.get(ref.uri())->file_path), want);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PayloadPlacement,
    ::testing::Values(
        PlacementCase{"init_only_is_empty", {}, 0},
        PlacementCase{"append_then_overwrite_head",
                      {{pattern(10), 0}, {pattern(5, 'k'), 10}, {"XYZ", 0}},
                      15},
        PlacementCase{"negative_offset_writes_at_zero", {{"abc", 0}, {"Q", -7}}, 0},
        PlacementCase{"empty_frames", {{"", 0}, {"abc", 0}, {"", 3}, {"", 1}}, 3},
        PlacementCase{"small_between_large",
                      {{pattern(10000), 0},
                       {pattern(100, 'M'), 5000},
                       {pattern(20000, 'A'), 10000},
                       {pattern(8191, 'b'), 30000},
                       {pattern(8192, 'c'), 100}},
                      38191},
        PlacementCase{"small_frames_overwrite_each_other",
                      {{pattern(50), 0},
                       {pattern(10, 'Z'), 20},
                       {pattern(10, 'B'), 25},
                       {pattern(40, 'C'), 50}},
                      90},
        PlacementCase{"declared_size_counts_the_end_not_the_bytes_sent",
                      {{pattern(10), 0}, {pattern(10, 'B'), 0}, {pattern(10, 'C'), 5}},
                      15},
        PlacementCase{"in_order_across_runs", in_order(kMiB, 9 * kMiB + 5), 0},
        PlacementCase{"small_frames_in_order_across_runs", in_order(65536 - 3, 9 * kMiB), 0},
        PlacementCase{"overwrite_in_a_later_run",
                      with(in_order(kMiB, 9 * kMiB),
                           {{pattern(100, 'Q'), 6 * kMiB + 7}, {pattern(kMiB, 'R'), 9 * kMiB}}),
                      10 * kMiB},
        PlacementCase{"overwrite_first_then_append_across_runs",
                      with({{pattern(10), 0}, {pattern(4, 'X'), 3}}, in_order(kMiB, 9 * kMiB)), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PayloadUpload, TheLastFinalFrameDecidesTheDigestCheck) {
  const std::string bytes = "payload bytes";
  struct Case {
    std::vector<std::string> finals;
    bool accepted;
  };
  // Only the last final frame counts. A wrong digest followed by the right one is accepted, the
  // reverse is refused, and a wrong digest followed by an empty one is accepted.
  for (const Case& c : std::vector<Case>{
           {{"sha256:" + std::string(64, '0'), digest_of(bytes)}, true},
           {{digest_of(bytes), "sha256:" + std::string(64, '0')}, false},
           {{"sha256:" + std::string(64, '0'), ""}, true},
       }) {
    std::vector<UploadItem> items{init_frame("tenant-a"), data_frame(bytes, 0)};
    for (const auto& d : c.finals) items.emplace_back(final_frame(d));
    auto outcome = upload(std::move(items));
    ASSERT_TRUE(outcome.has_reply());
    EXPECT_EQ(outcome.reply().has_error(), !c.accepted) << c.finals.back();
  }
}

TEST_F(PayloadUpload, TwoUploadsOfTheSameBytesAreTwoPayloads) {
  // Identical bytes get the same digest but a new URI and a second record. Uploads are not merged
  // by content.
  const auto a = stored("tenant-a", "same");
  const auto b = stored("tenant-a", "same");
  EXPECT_NE(a.uri(), b.uri());
  EXPECT_EQ(a.digest(), b.digest());
  EXPECT_EQ(state().payload_transfer->payloads.size(), 2u);
}

struct RefusalCase {
  const char* name;
  std::vector<UploadItem> items;
  const char* code;
  std::string message;
  // Frames read before the reply; later ones stay unread.
  std::size_t reads;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PayloadRefusal : public PayloadTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal replies with its error at once, leaves no file and registers nothing.
TEST_P(PayloadRefusal, RepliesWithTheErrorAndKeepsNothing) {
  const RefusalCase& c = GetParam();
  ScriptedSource source(c.items);
  auto outcome = upload(source);
  ASSERT_TRUE(outcome.has_reply()) << outcome.status().message;
  const auto& reply = outcome.reply();
  EXPECT_EQ(reply.error().code(), c.code);
  EXPECT_EQ(reply.error().message(), c.message);
  EXPECT_FALSE(reply.error().retryable());
  EXPECT_TRUE(reply.error().context().empty());
  EXPECT_FALSE(reply.has_ref());
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(source.reads(), c.reads);
  EXPECT_TRUE(state().payload_transfer->payloads.empty());
  // gtest evaluates the streamed front() only when the expectation fails, that is, when the list
  // is not empty.
  EXPECT_TRUE(store_files().empty()) << store_files().front();
}

// "sha256:" and the digits in upper case.
std::string upper_case(std::string digest) {
  // Index 7 skips "sha256:", which stays lower case.
  for (std::size_t i = 7; i < digest.size(); ++i) {
    digest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
  }
  return digest;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PayloadRefusal,
    ::testing::Values(
        RefusalCase{"second_init",
                    {init_frame("tenant-a"), data_frame("abc", 0), init_frame("tenant-a"),
                     data_frame("d", 3)},
                    "QUOR_UPLOAD_INIT_DUPLICATE",
                    "upload init frame can only appear once",
                    3},
        RefusalCase{"init_without_tenant",
                    {init_frame(""), data_frame("abc", 0)},
                    "QUOR_UNAUTHENTICATED",
                    "tenant_id is required in envelope",
                    1},
        RefusalCase{"init_with_blank_tenant",
                    {init_frame(" \t "), data_frame("abc", 0)},
                    "QUOR_UNAUTHENTICATED",
                    "tenant_id is required in envelope",
                    1},
        RefusalCase{"init_with_unusable_tenant",
                    {init_frame("a:b")},
                    "QUOR_INVALID_TENANT",
                    "tenant_id contains reserved delimiter ':'",
                    1},
        RefusalCase{"data_before_init",
                    {data_frame("abc", 0), init_frame("tenant-a")},
                    "QUOR_UPLOAD_INIT_REQUIRED",
                    "upload init must be sent before data chunks",
                    1},
        RefusalCase{"final_before_init",
                    {UploadFrame{}, final_frame(""), init_frame("tenant-a")},
                    "QUOR_UPLOAD_INIT_REQUIRED",
                    "upload init must be sent before final frame",
                    2},
        RefusalCase{"no_init_at_all",
                    {UploadFrame{}, UploadFrame{}},
                    "QUOR_UPLOAD_INIT_REQUIRED",
                    "upload init frame is required",
                    3},
        RefusalCase{"first_offset_skips_ahead",
                    {init_frame("tenant-a"), data_frame("abc", 1), data_frame("abc", 0)},
                    "QUOR_UPLOAD_OFFSET_INVALID",
                    "chunk offset cannot skip ahead of current payload size",
                    2},
        RefusalCase{"later_offset_skips_ahead",
                    {init_frame("tenant-a"), data_frame(pattern(9000), 0), data_frame("abc", 9001)},
                    "QUOR_UPLOAD_OFFSET_INVALID",
                    "chunk offset cannot skip ahead of current payload size",
                    3},
        RefusalCase{
            "declared_size_larger",
            {init_frame("tenant-a", 20), data_frame(pattern(10), 0), data_frame(pattern(5), 10)},
            "QUOR_UPLOAD_SIZE_MISMATCH",
            "uploaded bytes 15 does not match declared total_size 20",
            4},
        RefusalCase{"declared_size_smaller",
                    {init_frame("tenant-a", 2), data_frame("abc", 0)},
                    "QUOR_UPLOAD_SIZE_MISMATCH",
                    "uploaded bytes 3 does not match declared total_size 2",
                    3},
        RefusalCase{"digest_in_upper_case",
                    {init_frame("tenant-a"), data_frame("abc", 0),
                     final_frame(upper_case(digest_of("abc")))},
                    "QUOR_UPLOAD_DIGEST_MISMATCH",
                    "expected digest does not match uploaded payload",
                    4},
        RefusalCase{"digest_without_prefix",
                    {init_frame("tenant-a"), data_frame("abc", 0),
                     final_frame(runtime::security::sha256_hex("abc"))},
                    "QUOR_UPLOAD_DIGEST_MISMATCH",
                    "expected digest does not match uploaded payload",
                    4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PayloadUpload, ARefusalBeforeInitCarriesAHeaderWithoutEnvelope) {
  // Without an init frame there is no envelope to copy, so the reply header gets a request id
  // starting with "req-" and an empty trace id.
  auto outcome = upload({data_frame("abc", 0)});
  ASSERT_TRUE(outcome.has_reply());
  EXPECT_EQ(outcome.reply().header().request_id().rfind("req-", 0), 0u);
  EXPECT_EQ(outcome.reply().header().trace_id(), "");
}

// A broken client stream ends the call with its own status and removes the partial file.
TEST_F(PayloadUpload, ABrokenStreamEndsWithItsStatusAndLeavesNoFile) {
  // Each cut keeps the first 1, 2 or 3 frames and then a failed-read status. The frame after that
  // status must never be read.
  for (std::size_t cut : {1u, 2u, 3u}) {
    std::vector<UploadItem> items{init_frame("tenant-a"), data_frame(pattern(100), 0),
                                  data_frame(pattern(20000), 100)};
    items.resize(cut);
    items.emplace_back(runtime::Status(runtime::StatusCode::CANCELLED, "call is over"));
    items.emplace_back(data_frame("never read", 0));
    auto outcome = upload(std::move(items));
    // The handler ends with the source's own status and gives no reply. The partly written file
    // and any record must not remain.
    ASSERT_FALSE(outcome.has_reply());
    EXPECT_EQ(outcome.status().code, runtime::StatusCode::CANCELLED);
    EXPECT_EQ(outcome.status().message, "call is over");
    EXPECT_TRUE(store_files().empty()) << cut;
    EXPECT_TRUE(state().payload_transfer->payloads.empty());
  }
}

TEST_F(PayloadUpload, AStoreDirectoryThatCannotBeMadeEndsTheCall) {
  // A regular file where the store directory should be makes creating the directory fail.
  std::filesystem::remove_all(root_ / "payloads");
  { std::ofstream(root_ / "payloads") << "a file where the store should be"; }
  auto outcome = upload({init_frame("tenant-a")});
  ASSERT_FALSE(outcome.has_reply());
  EXPECT_EQ(outcome.status().code, runtime::StatusCode::INTERNAL);
  const std::string prefix = "failed to create payload store directory " + store().string() + ": ";
  // Only the prefix is checked, because the OS error text follows the ": ".
  EXPECT_EQ(outcome.status().message.rfind(prefix, 0), 0u) << outcome.status().message;
}

// Bytes the allocator has handed out, from its arenas and as mapped blocks.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  // glibc's mallinfo2: uordblks counts bytes in use inside the arenas, and hblkhd counts bytes in
  // blocks mapped separately.
  return info.uordblks + info.hblkhd;
}

// Makes its frames as they are read: the init frame, then `count` data frames of `size` bytes,
// frame i at `offset(i)` and filled with `fill(i)`. Samples the heap the upload holds meanwhile,
// beyond what was in use at the first read.
class GeneratedFrames final : public runtime::RequestSource<UploadFrame> {
 public:
  using Offset = std::int64_t (*)(std::size_t i, std::size_t size);
  GeneratedFrames(std::size_t count, std::size_t size, Offset offset)
      : count_(count), size_(size), offset_(offset) {}

  static char fill(std::size_t i) { return static_cast<char>('a' + i % 26); }

  asio::awaitable<Item> read() override {
    // The heap is sampled every 512 reads, and the figure at the first read is the baseline. min()
    // keeps the unsigned difference from wrapping when usage falls below the baseline.
    if (next_ % 512 == 0) {
      if (next_ == 0) baseline_ = heap_in_use();
      peak_ = std::max(peak_, heap_in_use() - std::min(heap_in_use(), baseline_));
    }
    // Read 0 gives the init frame, reads 1 to count give data frame i - 1, and any later read
    // gives End. Frames are built only when read, so the test never holds the whole stream itself.
    const std::size_t i = next_++;
    if (i == 0) co_return init_frame("tenant-a");
    if (i > count_) co_return End{};
    co_return data_frame(std::string(size_, fill(i - 1)), offset_(i - 1, size_));
  }
  std::size_t peak() const { return peak_; }

 private:
  std::size_t count_;
  std::size_t size_;
  Offset offset_;
  std::size_t next_ = 0;
  std::size_t baseline_ = 0;
  std::size_t peak_ = 0;
};

struct SmallFrameCase {
  const char* name;
  std::size_t count;
  std::size_t size;
  // Gets the frame index and frame size. Captureless lambdas convert to this pointer.
  GeneratedFrames::Offset offset;
  // Of the stored file.
  std::size_t expected_size;
};

// However the bytes are sliced, an upload holds about the run being written and the run being
// gathered, never a buffer or a record per frame (a mebibyte of 1-byte frames once held 40 MiB).
TEST_F(PayloadUpload, HoldsAboutItsRunsWhateverTheFrameSize) {
  // If the allocator reports zero, no peak can be measured, so the test is skipped instead of
  // passing trivially.
  if (heap_in_use() == 0) GTEST_SKIP() << "the allocator reports no heap figures";
  const std::vector<SmallFrameCase> cases{
      {"one_byte_frames_in_order", 1u << 20, 1,
       [](std::size_t i, std::size_t size) { return static_cast<std::int64_t>(i * size); },
       1u << 20},
      {"one_byte_frames_over_the_same_bytes", 300000, 1,
       [](std::size_t i, std::size_t) { return static_cast<std::int64_t>(i % 1000); }, 1000},
      {"kilobyte_frames_in_order_across_runs", 9 * 1024, 1024,
       [](std::size_t i, std::size_t size) { return static_cast<std::int64_t>(i * size); },
       9u << 20},
  };
  for (const SmallFrameCase& c : cases) {
    GeneratedFrames source(c.count, c.size, c.offset);
    runtime::OperationContext call;
    auto outcome =
        run_outcome(runtime::payload_transfer::handle_upload_payload(fx_.ctx, source, call));
    ASSERT_TRUE(outcome.has_reply()) << c.name << ": " << outcome.status().message;
    ASSERT_FALSE(outcome.reply().has_error()) << c.name;
    // Two runs, and room for a finished run's buffers that the pool frees a moment late.
    EXPECT_LT(source.peak(), 3 * pt::kUploadRunBytes) << c.name;

    // The last frame written over each byte decides it.
    std::string want(c.expected_size, '\0');
    for (std::size_t i = 0; i < c.count; ++i) {
      // Replaces c.size characters at the frame's offset with c.size copies of its fill letter.
      // Frames are applied in order, so the last writer of each byte wins, as in the upload.
      want.replace(static_cast<std::size_t>(c.offset(i, c.size)), c.size, c.size,
                   GeneratedFrames::fill(i));
    }
    const auto& ref = outcome.reply().ref();
    EXPECT_EQ(ref.size_bytes(), static_cast<std::int64_t>(want.size())) << c.name;
    EXPECT_EQ(ref.digest(), digest_of(want)) << c.name;
    EXPECT_EQ(read_file(state().payload_transfer->payloads.get(ref.uri())->file_path), want)
        << c.name;
  }
}

// An upload torn down mid-way (its coroutine destroyed) still removes its temporary file.
TEST(UploadFile, RemovesItsFileUnlessKept) {
  const fs::path dir = make_temp_dir("quor-upload-file");
  {
    pt::UploadFile file(dir / ".tmp-a");
    ASSERT_FALSE(file.create());
    // create, write and finish report success as a false result. write takes pairs of offset and
    // bytes.
    ASSERT_FALSE(file.write({{0, pattern(10)}, {10, pattern(9000)}}));
    EXPECT_TRUE(fs::exists(dir / ".tmp-a"));
  }
  // Leaving the scope without keep() deleted the file.
  EXPECT_FALSE(fs::exists(dir / ".tmp-a"));
  {
    pt::UploadFile file(dir / ".tmp-b");
    ASSERT_FALSE(file.create());
    ASSERT_FALSE(file.finish());
    // keep() makes the destructor leave the file in place.
    file.keep();
  }
  EXPECT_TRUE(fs::exists(dir / ".tmp-b"));
  // The kept file is removed here, together with its directory.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor::testing
