/*
 * Tests the download operation: how a stored payload is split into chunks, how an offset and limit
 * select a range, and which requests are refused before any chunk is sent. They also cover a
 * stored file that is cut short or removed, and a client that stops taking chunks. Each test
 * stores a 150000-byte payload for tenant-a through the fixture's upload path. It then runs the
 * download handler into a ChunkSink and checks both the returned status and the chunks the sink
 * collected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "payload_transfer/payload_fixture.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

// Byte i is i * 7 % 251. The values repeat only every 251 bytes, so a chunk served from the wrong
// offset, or put together in the wrong order, changes the joined string instead of matching it by
// chance.
std::string download_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

// An offset of 0 and a limit of 0 ask for the whole payload. The range cases below show that a
// limit of zero or less means "to the end".
v1::DownloadPayloadRequest download_request(const std::string& tenant, const std::string& uri,
                                            std::int64_t offset = 0, std::int64_t limit = 0) {
  auto r = payload_request<v1::DownloadPayloadRequest>(tenant, uri);
  r.set_offset(offset);
  r.set_limit(limit);
  return r;
}

// SetUp stores the pattern for tenant-a before each test and keeps its reference. file() looks up
// the stored record's path so that a test can shrink or delete the file behind the registry's
// back.
class PayloadDownload : public PayloadTest {
 protected:
  void SetUp() override { ref_ = stored("tenant-a", bytes_); }
  fs::path file() { return state().payload_transfer->payloads.get(ref_.uri())->file_path; }

  const std::string bytes_ = download_pattern(150000);
  v1::PayloadRef ref_;
};

TEST_F(PayloadDownload, SendsTheWholePayloadIn64KiBChunks) {
  auto request = download_request("tenant-a", ref_.uri());
  request.mutable_envelope()->set_request_id("req-dl");
  ChunkSink sink;
  const auto status = download(request, sink);
  ASSERT_TRUE(status.ok()) << status.message;
  // 150000 bytes make three chunks: 65536 + 65536 + 18928.
  ASSERT_EQ(sink.items.size(), 3u);
  const std::int64_t offsets[] = {0, 65536, 131072};
  const std::size_t sizes[] = {65536, 65536, 18928};
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& chunk = sink.items[i];
    EXPECT_EQ(chunk.offset(), offsets[i]);
    EXPECT_EQ(chunk.data().size(), sizes[i]);
    EXPECT_EQ(chunk.total_size(), 150000);
    // Only the last chunk carries eof. Every chunk repeats the total size and the request's
    // header.
    EXPECT_EQ(chunk.eof(), i == 2);
    EXPECT_EQ(chunk.header().request_id(), "req-dl");
    EXPECT_EQ(chunk.header().status(), "completed");
    EXPECT_FALSE(chunk.has_error());
    joined += chunk.data();
  }
  EXPECT_EQ(joined, bytes_);
}

// offset and limit are sent as given. start and end give the clamped byte range [start, end) that
// must come back.
struct RangeCase {
  const char* name;
  std::int64_t offset;
  std::int64_t limit;
  std::int64_t start;  // the range expected back
  std::int64_t end;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class PayloadRange : public PayloadDownload, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PayloadRange, SendsExactlyTheRequestedRange) {
  const RangeCase& c = GetParam();
  ChunkSink sink;
  const auto status = download(download_request("tenant-a", ref_.uri(), c.offset, c.limit), sink);
  ASSERT_TRUE(status.ok()) << status.message;
  std::string joined;
  // Each chunk must begin where the previous one ended, starting at the clamped start, with no
  // gaps or overlaps.
  std::int64_t next = c.start;
  for (std::size_t i = 0; i < sink.items.size(); ++i) {
    const auto& chunk = sink.items[i];
    EXPECT_EQ(chunk.offset(), next);
    EXPECT_LE(chunk.data().size(), 65536u);
    EXPECT_EQ(chunk.eof(), i + 1 == sink.items.size());
    next += static_cast<std::int64_t>(chunk.data().size());
    joined += chunk.data();
  }
  EXPECT_EQ(joined, bytes_.substr(static_cast<std::size_t>(c.start),
                                  static_cast<std::size_t>(c.end - c.start)));
  // An empty range sends no chunk at all, so eof is never signalled by an empty chunk.
  if (c.start == c.end) {
    EXPECT_TRUE(sink.items.empty());
  }
}

// Used as a limit with offset 1. Adding the two would go past the int64 range, yet the range must
// still end at 150000.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Traces: offset -5 with limit 10 serves [0, 10). Offset 149990 with limit 1000 is cut to [149990,
// 150000). Offset 65530 with limit 12 serves [65530, 65542), which spans the 65536 chunk border.
INSTANTIATE_TEST_SUITE_P(
    Ranges, PayloadRange,
    ::testing::Values(RangeCase{"offset_and_limit", 100, 10, 100, 110},
                      RangeCase{"negative_offset_reads_from_zero", -5, 10, 0, 10},
                      RangeCase{"no_limit_reads_to_the_end", 140000, 0, 140000, 150000},
                      RangeCase{"negative_limit_reads_to_the_end", 149999, -3, 149999, 150000},
                      RangeCase{"limit_past_the_end_is_cut", 149990, 1000, 149990, 150000},
                      RangeCase{"largest_limit_does_not_overflow", 1, kMax, 1, 150000},
                      RangeCase{"range_across_a_chunk_border", 65530, 12, 65530, 65542},
                      RangeCase{"offset_at_the_end_is_empty", 150000, 0, 150000, 150000}),
    [](const auto& info) { return std::string(info.param.name); });

struct DownloadRefusal {
  const char* name;
  std::string tenant;
  std::string uri;  // "" for the stored payload's
  std::int64_t offset;
  runtime::StatusCode code;
  const char* message;
};

TEST_F(PayloadDownload, RefusesBeforeAnyChunk) {
  const std::string uri = ref_.uri();
  // The id is the URI without its scheme prefix. The bare_id case shows that the id alone is not
  // accepted as a URI.
  const std::string id = uri.substr(std::string("quor://payloads/").size());
  // Lookups match the whole URI exactly, so a trailing space is not found. With no tenant,
  // payload_request sets no envelope, and that is treated as a tenant mismatch. Offset 150001 is
  // one past the size and is refused, whereas 150000 gives an empty range.
  for (const DownloadRefusal& c : std::vector<DownloadRefusal>{
           {"unknown", "tenant-a", "quor://payloads/payload-0", 0, runtime::StatusCode::NOT_FOUND,
            "payload not found"},
           {"trailing_space", "tenant-a", uri + " ", 0, runtime::StatusCode::NOT_FOUND,
            "payload not found"},
           {"bare_id", "tenant-a", id, 0, runtime::StatusCode::NOT_FOUND, "payload not found"},
           {"other_tenant", "tenant-b", uri, 0, runtime::StatusCode::PERMISSION_DENIED,
            "resource tenant scope mismatch (QUOR_FORBIDDEN_TENANT_SCOPE)"},
           {"no_envelope", "", uri, 0, runtime::StatusCode::PERMISSION_DENIED,
            "resource tenant scope mismatch (QUOR_FORBIDDEN_TENANT_SCOPE)"},
           {"offset_past_the_end", "tenant-a", uri, 150001, runtime::StatusCode::INVALID_ARGUMENT,
            "offset exceeds payload size"},
       }) {
    SCOPED_TRACE(c.name);
    ChunkSink sink;
    const auto status = download(download_request(c.tenant, c.uri, c.offset), sink);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    // Every refusal is decided before the first chunk, so the sink stays empty.
    EXPECT_TRUE(sink.items.empty());
  }
}

// A stored file cut short sends nothing of a range it cannot hold; a range it still holds is
// served.
TEST_F(PayloadDownload, AShortFileGivesDataLossWithoutAnyChunk) {
  // The record still says 150000 bytes, but only the first 100000 remain on disk.
  fs::resize_file(file(), 100000);
  struct Case {
    std::int64_t offset, limit;
    std::string actual_end;
  };
  // Even the whole-payload case sends none of the 100000 bytes that still exist: the shortfall is
  // reported before any chunk goes out.
  for (const Case& c : std::vector<Case>{{0, 0, "100000"}, {120000, 10, "120000"}}) {
    ChunkSink sink;
    const auto status = download(download_request("tenant-a", ref_.uri(), c.offset, c.limit), sink);
    EXPECT_EQ(status.code, runtime::StatusCode::DATA_LOSS);
    // expected_end is offset + limit when a limit is given, otherwise the recorded size. For
    // {120000, 10} that is 120010. Since the start is already past the file's end, actual_end is
    // reported as the offset, 120000.
    const std::string end = std::to_string(c.limit > 0 ? c.offset + c.limit : 150000);
    EXPECT_EQ(status.message, "payload file truncated while streaming " + file().string() +
                                  " (expected_end=" + end + ", actual_end=" + c.actual_end + ")");
    EXPECT_TRUE(sink.items.empty());
  }
  ChunkSink sink;
  // A range that lies wholly inside the remaining bytes is still served in full.
  ASSERT_TRUE(download(download_request("tenant-a", ref_.uri(), 0, 100000), sink).ok());
  EXPECT_EQ(sink.items.back().offset() + sink.items.back().data().size(), 100000u);
}

TEST_F(PayloadDownload, AMissingFileEndsWithInternal) {
  // Opening the file fails, and the errno text is part of the message.
  fs::remove(file());
  ChunkSink sink;
  const auto status = download(download_request("tenant-a", ref_.uri()), sink);
  EXPECT_EQ(status.code, runtime::StatusCode::INTERNAL);
  EXPECT_EQ(status.message,
            "failed to open payload file " + file().string() + ": No such file or directory");
  EXPECT_TRUE(sink.items.empty());
}

// A client that goes away ends the download at its next chunk.
TEST_F(PayloadDownload, StopsWhenTheClientIsGone) {
  // 64 * 65536 bytes make 64 chunks. The sink refuses the third write and drops it. The download
  // then stops and still returns ok, not an error.
  const auto big = stored("tenant-a", download_pattern(64 * 65536));
  ChunkSink sink;
  sink.accept = 2;
  EXPECT_TRUE(download(download_request("tenant-a", big.uri()), sink).ok());
  EXPECT_EQ(sink.items.size(), 2u);
}

}  // namespace
}  // namespace quor::testing
