/*
 * Checks GzipFileStream, which decompresses a gzip file and hands it out in blocks from read()
 * until an empty block ends the stream. A limit set before reading caps the decompressed bytes
 * counted across all concatenated members. A ShutdownToken attached with stop_on ends reading at
 * the next block. Either stop leaves a flag and a failure text that the tests inspect afterwards.
 */
#include "services/capability/gzip_file_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capability/archive_builder.h"
#include "capability/layout_fixture.h"

namespace {

using quor::runtime::capability::GzipFileStream;
using quor::runtime::capability::kArchiveReadBlockBytes;
using quor::testing::gzip_member;
using quor::testing::ScratchDir;
using quor::testing::write_bytes;

class GzipFileStreamTest : public ::testing::Test {
 protected:
  // Writes the bytes to the fixture's single path, replacing any earlier file, then opens it and
  // reports the open error text if the stream is null.
  std::unique_ptr<GzipFileStream> open(const std::string& bytes) {
    write_bytes(path_, bytes);
    std::string error;
    auto stream = GzipFileStream::open(path_, error);
    EXPECT_TRUE(stream) << error;
    return stream;
  }

  ScratchDir scratch_;
  std::filesystem::path path_ = scratch_.path() / "stream.gz";
};

// The limit counts the bytes of every member; a stream of exactly the limit is whole, and one
// with more stops one byte past it.
TEST_F(GzipFileStreamTest, ReadsNoFurtherThanItsLimit) {
  const std::string a(100000, 'a');
  const std::string b(70000, 'b');
  struct Case {
    const char* label;
    std::string bytes;
    std::uint64_t limit;
    std::uint64_t whole;
  };
  const Case cases[] = {
      {"one member at its limit", gzip_member(a), a.size(), a.size()},
      {"one member over its limit", gzip_member(a), a.size() - 1, a.size()},
      {"two members at their limit", gzip_member(a) + gzip_member(b), a.size() + b.size(),
       a.size() + b.size()},
      {"two members, limit inside the first", gzip_member(a) + gzip_member(b), 5000,
       a.size() + b.size()},
      {"two members, limit inside the second", gzip_member(a) + gzip_member(b), a.size() + 1000,
       a.size() + b.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stream = open(c.bytes);
    stream->set_limit(c.limit);
    std::uint64_t handed = 0;
    for (auto data = stream->read(); !data.empty(); data = stream->read()) handed += data.size();
    // Worked case: a limit of 5000 against 170000 decompressed bytes is over the limit. The stream
    // stops with 5001 counted, one past the limit, and no more than 5000 reach the caller.
    const bool over = c.limit < c.whole;
    EXPECT_EQ(stream->over_limit(), over);
    EXPECT_EQ(stream->failure(), over ? "decompressed size limit reached" : "");
    EXPECT_EQ(stream->decompressed(), over ? c.limit + 1 : c.whole);
    EXPECT_LE(handed, c.limit);
  }
}

TEST_F(GzipFileStreamTest, StopsAtTheNextBlockOnceCancelled) {
  auto stream = open(gzip_member(std::string(4 * kArchiveReadBlockBytes, 'z')));
  quor::runtime::sync::ShutdownToken stop;
  stream->stop_on(&stop);
  // Four blocks of data exist and the first read yields exactly one. After cancelling, the next
  // read returns nothing and the count stays at one block, so the token is checked before anything
  // more is decompressed; drain then reports false.
  ASSERT_EQ(stream->read().size(), kArchiveReadBlockBytes);
  stop.cancel();
  EXPECT_TRUE(stream->read().empty());
  EXPECT_TRUE(stream->stopped());
  EXPECT_EQ(stream->failure(), "reading stopped");
  EXPECT_EQ(stream->decompressed(), kArchiveReadBlockBytes);
  EXPECT_FALSE(stream->drain());
}

}  // namespace
