// The PayloadTransfer service of the real quor_runtime binary through typed gRPC calls: a
// chunked upload with offsets and a digest check, ranged downloads, metadata, deletion, tenant
// isolation, and uploads that fail or are abandoned leaving no file in the store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds n repeatable bytes where byte i is (i*131 + i/977) mod 256, so byte 1 is 131 and byte 2
// is 6. The i/977 term shifts the values every 977 bytes, so 256-byte stretches at different
// offsets differ.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) % 256);
  return s;
}

// Gives a digest in the "sha256:<hex>" form that the tests both send as the expected digest and
// compare with the digest of the returned reference.
std::string digest_of(const std::string& bytes) {
  return "sha256:" + runtime::security::sha256_hex(bytes);
}

// Opens an upload for the tenant. A total_size of 0 declares no size, which the last test relies
// on. The first test reads the "purpose" label back from the reference.
v1::UploadPayloadRequest init(const std::string& tenant, std::int64_t total_size = 0) {
  v1::UploadPayloadRequest r;
  *r.mutable_init_body()->mutable_envelope() = envelope(tenant);
  r.mutable_init_body()->set_total_size(total_size);
  (*r.mutable_init_body()->mutable_labels())["purpose"] = "e2e";
  return r;
}

// A data frame writes bytes at the given offset. The tests below expect a repeated range to
// overwrite, and a gap past the bytes written so far to be refused.
v1::UploadPayloadRequest data(std::string bytes, std::int64_t offset) {
  v1::UploadPayloadRequest r;
  r.mutable_data_body()->set_data(std::move(bytes));
  r.mutable_data_body()->set_offset(offset);
  return r;
}

// Closing frame naming the digest the stored bytes must have; a different digest is expected to
// give QUOR_UPLOAD_DIGEST_MISMATCH.
v1::UploadPayloadRequest final_digest(const std::string& digest) {
  v1::UploadPayloadRequest r;
  r.mutable_final_body()->set_expected_digest(digest);
  return r;
}

// Holds the final status and each chunk in arrival order. bytes() joins the chunk data in that
// order without looking at offsets.
struct Download {
  grpc::Status status;
  std::vector<v1::DownloadPayloadResponse> chunks;
  std::string bytes() const {
    std::string out;
    for (const auto& c : chunks) out += c.data();
    return out;
  }
};

// Each test starts its own runtime in SetUp, so the store begins with no uploads and nothing
// carries over between tests.
class PayloadTransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    // The stub is made only once the runtime serves; if it never does, the test stops here and
    // prints the runtime's stderr.
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::PayloadTransfer::NewStub(runtime_->channel());
  }

  // Sends the frames in order and closes the stream.
  std::pair<grpc::Status, v1::UploadPayloadResponse> upload(
      const std::vector<v1::UploadPayloadRequest>& frames) {
    v1::UploadPayloadResponse reply;
    auto ctx = context();
    auto writer = stub_->UploadPayload(ctx.get(), &reply);
    for (const auto& f : frames) {
      if (!writer->Write(f)) break;  // the runtime answered early
    }
    // WritesDone tells the runtime no frames follow; uploads below that send no final frame end
    // this way and still expect a reference.
    writer->WritesDone();
    // A refused upload still finishes with an OK status; the refusal is in reply.error(), as the
    // refused-upload test checks.
    const grpc::Status status = writer->Finish();
    return {status, reply};
  }

  // Reads one download stream to its end; offset and limit of 0 return the whole payload in the
  // first test. On refusal the status carries the error and no chunks arrive.
  Download download(const std::string& tenant, const std::string& uri, std::int64_t offset = 0,
                    std::int64_t limit = 0) {
    v1::DownloadPayloadRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_uri(uri);
    r.set_offset(offset);
    r.set_limit(limit);
    auto ctx = context();
    auto reader = stub_->DownloadPayload(ctx.get(), r);
    Download out;
    v1::DownloadPayloadResponse chunk;
    while (reader->Read(&chunk)) out.chunks.push_back(chunk);
    out.status = reader->Finish();
    return out;
  }

  // The call itself must succeed: refusals such as another tenant's access or a deleted payload
  // come back in reply.error(), not as a status.
  v1::GetPayloadMetaResponse meta(const std::string& tenant, const std::string& uri) {
    v1::GetPayloadMetaRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_uri(uri);
    v1::GetPayloadMetaResponse reply;
    EXPECT_TRUE(stub_->GetPayloadMeta(context().get(), r, &reply).ok());
    return reply;
  }

  // As with meta, the call must succeed; a refusal shows as deleted() false with a code in
  // reply.error().
  v1::DeletePayloadResponse remove(const std::string& tenant, const std::string& uri) {
    v1::DeletePayloadRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_uri(uri);
    v1::DeletePayloadResponse reply;
    EXPECT_TRUE(stub_->DeletePayload(context().get(), r, &reply).ok());
    return reply;
  }

  // The runtime's store: the one folder below the configured base, named by its runtime id;
  // empty until the first upload makes it.
  fs::path store_dir() {
    // With the error_code overload, a payloads folder that does not exist yet does not throw: the
    // iterator yields nothing and an empty path is returned.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_->state_dir() / "payloads", ec)) {
      return entry.path();
    }
    return {};
  }

  // Lists store names starting with ".tmp-"; rfind from position 0 matches only at the start, so
  // it is a prefix test. Without a store the list is empty.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Polls `done` every 20 ms and returns false once the timeout has passed; a condition already
  // true returns at once.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::PayloadTransfer::Stub> stub_;
};

TEST_F(PayloadTransferE2e, UploadDownloadDescribeAndDelete) {
  const std::string bytes = pattern(1'000'000);
  // Chunks of 300,000 bytes, the second one sent twice (a retried chunk overwrites in place).
  std::vector<v1::UploadPayloadRequest> frames{init("tenant-a", 1'000'000)};
  for (std::size_t at : {0u, 300'000u, 300'000u, 600'000u, 900'000u}) {
    // substr clamps at the end, so the frame at 900,000 carries the last 100,000 bytes; the
    // repeated frame at 300,000 holds the same bytes, so the result is still exactly `bytes`.
    frames.push_back(data(bytes.substr(at, 300'000), static_cast<std::int64_t>(at)));
  }
  frames.push_back(final_digest(digest_of(bytes)));
  const auto [status, reply] = upload(frames);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  const v1::PayloadRef ref = reply.ref();
  EXPECT_EQ(ref.uri().rfind("quor://payloads/payload-", 0), 0u);
  EXPECT_EQ(ref.digest(), digest_of(bytes));
  EXPECT_EQ(ref.size_bytes(), 1'000'000);
  EXPECT_EQ(ref.labels().at("purpose"), "e2e");

  struct stat info {};
  // The store folder's permission bits must be 0700, owner only.
  ASSERT_EQ(::stat(store_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string id = ref.uri().substr(std::string("quor://payloads/").size());
  EXPECT_EQ(read_file(store_dir() / (id + ".bin")), bytes);

  const Download whole = download("tenant-a", ref.uri());
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
  EXPECT_EQ(whole.bytes(), bytes);
  ASSERT_EQ(whole.chunks.size(), 16u);  // 15 of 64 KiB and the rest
  // Chunks follow without gaps: 15 × 65,536 = 983,040 bytes, leaving 16,960 for the sixteenth.
  EXPECT_EQ(whole.chunks[1].offset(), 65536);
  EXPECT_TRUE(whole.chunks.back().eof());
  EXPECT_FALSE(whole.chunks.front().eof());

  // Offset 999,990 leaves only 10 bytes before the end, so the limit of 100 yields one 10-byte
  // chunk, marked eof and still reporting the full size.
  const Download range = download("tenant-a", ref.uri(), 999'990, 100);
  ASSERT_TRUE(range.status.ok());
  ASSERT_EQ(range.chunks.size(), 1u);
  EXPECT_EQ(range.bytes(), bytes.substr(999'990));
  EXPECT_EQ(range.chunks[0].total_size(), 1'000'000);
  EXPECT_TRUE(range.chunks[0].eof());

  // Comparing serialized forms checks every field of the reference at once, labels included.
  EXPECT_EQ(meta("tenant-a", ref.uri()).ref().SerializeAsString(), ref.SerializeAsString());

  // Another tenant neither sees, reads nor removes it.
  EXPECT_EQ(meta("tenant-b", ref.uri()).error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  // Downloads report the tenant mismatch as a PERMISSION_DENIED status, whereas meta and remove
  // report it in their replies.
  const Download foreign = download("tenant-b", ref.uri());
  EXPECT_EQ(foreign.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(foreign.status.error_message(),
            "resource tenant scope mismatch (QUOR_FORBIDDEN_TENANT_SCOPE)");
  EXPECT_TRUE(foreign.chunks.empty());
  const auto refused = remove("tenant-b", ref.uri());
  EXPECT_FALSE(refused.deleted());
  EXPECT_EQ(refused.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");

  const auto deleted = remove("tenant-a", ref.uri());
  EXPECT_TRUE(deleted.deleted());
  EXPECT_FALSE(fs::exists(store_dir() / (id + ".bin")));
  const Download gone = download("tenant-a", ref.uri());
  EXPECT_EQ(gone.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gone.status.error_message(), "payload not found");
  EXPECT_EQ(meta("tenant-a", ref.uri()).error().code(), "QUOR_PAYLOAD_NOT_FOUND");
}

// Many frames in order, more than the runtime reads ahead or writes at once: every byte is stored
// and read back exactly, under the digest of those bytes.
TEST_F(PayloadTransferE2e, ALargeUploadInManyFramesIsStoredAndReadBackExactly) {
  // 25,165,841 bytes; in 65,536-byte frames that is 384 full frames and a last one of 17 bytes.
  const std::string bytes = pattern(24 * 1024 * 1024 + 17);
  std::vector<v1::UploadPayloadRequest> frames{init("tenant-a", std::ssize(bytes))};
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    frames.push_back(data(bytes.substr(at, 65536), static_cast<std::int64_t>(at)));
  }
  frames.push_back(final_digest(digest_of(bytes)));
  const auto [status, reply] = upload(frames);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.ref().digest(), digest_of(bytes));
  EXPECT_EQ(reply.ref().size_bytes(), std::ssize(bytes));

  const Download whole = download("tenant-a", reply.ref().uri());
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
  // Rounded-up division, (n + 65,535) / 65,536, gives 385 download chunks.
  EXPECT_EQ(whole.chunks.size(), (bytes.size() + 65535) / 65536);
  // EXPECT_TRUE on == keeps a failure from printing two 24 MiB strings, as EXPECT_EQ would.
  EXPECT_TRUE(whole.bytes() == bytes);
}

// Uploads in tiny frames, where most frames join the upload without waking its operation,
// mixed with frames that must wake it (overwrites, a final frame, a large frame, an offset that
// skips ahead): the stored bytes and digest are exactly those of the frames in order.
TEST_F(PayloadTransferE2e, UploadsInTinyFramesAreStoredExactly) {
  const std::string bytes = pattern(64 * 1024);
  // Appends frames of `size` bytes covering [from, to), the last cut short by min: 0 to 10 with
  // size 4 gives frames of 4, 4 and 2 bytes.
  const auto tiny = [&](std::vector<v1::UploadPayloadRequest>& frames, std::size_t from,
                        std::size_t to, std::size_t size) {
    for (std::size_t at = from; at < to; at += size) {
      frames.push_back(
          data(bytes.substr(at, std::min(size, to - at)), static_cast<std::int64_t>(at)));
    }
  };
  // A case passes when exactly `stored` is kept, or, when `error` is set, when the reply carries
  // that code and no reference.
  struct Case {
    const char* name;
    std::vector<v1::UploadPayloadRequest> frames;
    std::string stored;
    const char* error = nullptr;
  };
  std::vector<Case> cases;
  {
    Case c{"64 KiB in 1-byte frames", {init("tenant-a", std::ssize(bytes))}, bytes};
    tiny(c.frames, 0, bytes.size(), 1);
    c.frames.push_back(final_digest(digest_of(bytes)));
    cases.push_back(std::move(c));
  }
  {
    // Rewritten bytes, a final frame amid the data, and a 100,000-byte frame between small ones.
    std::string expected = pattern(300'000);
    // No declared size: the stored size follows the frames, 300,001 bytes here.
    Case c{"mixed frames", {init("tenant-a")}, {}};
    std::vector<v1::UploadPayloadRequest>& f = c.frames;
    // 2,857 full 7-byte frames reach byte 19,999, so the last frame holds one byte.
    for (std::size_t at = 0; at < 20'000; at += 7) {
      f.push_back(data(expected.substr(at, std::min<std::size_t>(7, 20'000 - at)),
                       static_cast<std::int64_t>(at)));
    }
    f.push_back(data("XYZ", 5));
    // A final frame with a digest that fits nothing; the case still expects success under the
    // later digest, so this frame must neither end nor fail the upload.
    f.push_back(final_digest("sha256:not-this-one"));
    f.push_back(data(expected.substr(20'000, 100'000), 20'000));
    // 2,812 full 64-byte frames reach 299,968; the last frame carries the remaining 32 bytes.
    for (std::size_t at = 120'000; at < 300'000; at += 64) {
      f.push_back(data(expected.substr(at, 64), static_cast<std::int64_t>(at)));
    }
    // Overwrites the last byte and adds one more, growing the payload to 300,001 bytes.
    f.push_back(data("ab", 299'999));
    // Applies both overwrites to the expected bytes; replacing one byte with "ab" lengthens the
    // string by one.
    expected.replace(5, 3, "XYZ");
    expected.replace(299'999, 1, "ab");
    f.push_back(final_digest(digest_of(expected)));
    c.stored = expected;
    cases.push_back(std::move(c));
  }
  {
    // After 5,000 one-byte frames the next free offset is 5,000, so a frame at 5,001 leaves a
    // one-byte gap; refusal is expected although frames from 5,000 follow.
    Case c{"an offset that skips ahead after tiny frames",
           {init("tenant-a")},
           {},
           "QUOR_UPLOAD_OFFSET_INVALID"};
    tiny(c.frames, 0, 5'000, 1);
    c.frames.push_back(data("x", 5'001));
    tiny(c.frames, 5'000, 6'000, 1);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, reply] = upload(c.frames);
    // Every case, the refused one included, ends the call with an OK status.
    ASSERT_TRUE(status.ok()) << status.error_message();
    if (c.error != nullptr) {
      EXPECT_EQ(reply.error().code(), c.error);
      EXPECT_FALSE(reply.has_ref());
      continue;
    }
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.ref().digest(), digest_of(c.stored));
    EXPECT_EQ(reply.ref().size_bytes(), std::ssize(c.stored));
    EXPECT_TRUE(download("tenant-a", reply.ref().uri()).bytes() == c.stored);
  }
  // No temporary file may remain, whether the upload was stored or refused.
  EXPECT_TRUE(temp_files().empty());
}

// Uploads in 1-byte frames at once, each on a connection of its own, all complete exactly.
TEST_F(PayloadTransferE2e, ConcurrentTinyFrameUploadsAllComplete) {
  constexpr int kUploads = 8;
  std::vector<std::thread> clients;
  std::vector<grpc::Status> statuses(kUploads);
  std::vector<v1::UploadPayloadResponse> replies(kUploads);
  std::vector<std::string> payloads;
  // Payload i is pattern(16,384 + i) without its first i bytes: always 16,384 bytes, each starting
  // elsewhere in the pattern.
  for (int i = 0; i < kUploads; ++i) payloads.push_back(pattern(16 * 1024 + i).substr(i));
  for (int i = 0; i < kUploads; ++i) {
    // i is copied; each thread writes only its own slot of statuses and replies, read only after
    // all threads are joined.
    clients.emplace_back([&, i] {
      grpc::ChannelArguments args;
      // A different argument per channel keeps gRPC from sharing one connection between the
      // clients.
      args.SetInt("quor.test.upload", i);
      auto stub = v1::PayloadTransfer::NewStub(
          grpc::CreateCustomChannel(runtime_->address(), grpc::InsecureChannelCredentials(), args));
      auto ctx = context();
      auto writer = stub->UploadPayload(ctx.get(), &replies[i]);
      // No final frame: the upload ends with WritesDone and must store every byte sent.
      bool sent = writer->Write(init("tenant-a", std::ssize(payloads[i])));
      for (std::size_t at = 0; sent && at < payloads[i].size(); ++at) {
        sent = writer->Write(data(payloads[i].substr(at, 1), static_cast<std::int64_t>(at)));
      }
      writer->WritesDone();
      statuses[i] = writer->Finish();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    ASSERT_FALSE(replies[i].has_error()) << replies[i].error().message();
    EXPECT_EQ(replies[i].ref().digest(), digest_of(payloads[i]));
    EXPECT_TRUE(download("tenant-a", replies[i].ref().uri()).bytes() == payloads[i]);
  }
}

TEST_F(PayloadTransferE2e, RefusedUploadsAnswerInTheReplyAndLeaveNoFile) {
  const std::string bytes = pattern(100'000);
  struct Case {
    std::vector<v1::UploadPayloadRequest> frames;
    const char* code;
  };
  // Each case is refused in the reply: a wrong digest, a frame at 100,001 after 100,000 bytes,
  // 100,000 bytes against a declared 5, and data with no init frame.
  for (const Case& c : std::vector<Case>{
           {{init("tenant-a"), data(bytes, 0), final_digest(digest_of("other bytes"))},
            "QUOR_UPLOAD_DIGEST_MISMATCH"},
           {{init("tenant-a"), data(bytes, 0), data(bytes, 100'001)}, "QUOR_UPLOAD_OFFSET_INVALID"},
           {{init("tenant-a", 5), data(bytes, 0)}, "QUOR_UPLOAD_SIZE_MISMATCH"},
           {{data(bytes, 0)}, "QUOR_UPLOAD_INIT_REQUIRED"},
       }) {
    SCOPED_TRACE(c.code);
    const auto [status, reply] = upload(c.frames);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_FALSE(reply.has_ref());
  }
  std::error_code ec;
  // After all four refusals the store holds nothing, neither a .bin nor a temporary file.
  EXPECT_TRUE(fs::is_empty(store_dir(), ec)) << ec.message();
}

// A client that cancels mid-upload, or whose deadline passes, leaves no temporary file; also
// while its tiny frames are being taken without waking the upload.
TEST_F(PayloadTransferE2e, AnAbandonedUploadLeavesNoTemporaryFile) {
  const std::string bytes = pattern(200'000);
  // A frame size of 200,000 sends all the bytes in one frame; a size of 1 sends the first 5,000
  // bytes in 5,000 frames.
  for (const std::size_t frame : {std::size_t{200'000}, std::size_t{1}}) {
    for (const bool by_deadline : {false, true}) {
      SCOPED_TRACE(std::string(by_deadline ? "deadline" : "cancel") + ", frames of " +
                   std::to_string(frame));
      v1::UploadPayloadResponse reply;
      grpc::ClientContext ctx;
      // The deadline case gets 2 s to run out during Finish; the cancel case gets 30 s so only
      // TryCancel ends it.
      ctx.set_deadline(std::chrono::system_clock::now() + (by_deadline ? 2s : 30s));
      auto writer = stub_->UploadPayload(&ctx, &reply);
      ASSERT_TRUE(writer->Write(init("tenant-a")));
      for (std::size_t at = 0; at < 5'000; at += frame) {
        ASSERT_TRUE(writer->Write(data(bytes.substr(at, frame), static_cast<std::int64_t>(at))));
      }
      // Waiting for the temporary file proves the upload is under way before it is abandoned, so
      // the later empty check means the file was removed.
      ASSERT_TRUE(wait_until([&] { return temp_files().size() == 1; }));
      if (!by_deadline) ctx.TryCancel();
      const grpc::Status status = writer->Finish();
      EXPECT_EQ(status.error_code(),
                by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
      // The temporary file must disappear within wait_until's 10 s.
      EXPECT_TRUE(wait_until([&] { return temp_files().empty(); })) << temp_files().front();
    }
  }
  // The runtime still serves uploads afterwards.
  const auto [status, reply] = upload({init("tenant-a"), data("after", 0)});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(reply.ref().size_bytes(), 5);
}

}  // namespace
}  // namespace quor::testing
