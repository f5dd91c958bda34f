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

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) % 256);
  return s;
}

std::string digest_of(const std::string& bytes) {
  return "sha256:" + runtime::security::sha256_hex(bytes);
}

v1::UploadPayloadRequest init(const std::string& tenant, std::int64_t total_size = 0) {
  v1::UploadPayloadRequest r;
  *r.mutable_init_body()->mutable_envelope() = envelope(tenant);
  r.mutable_init_body()->set_total_size(total_size);
  (*r.mutable_init_body()->mutable_labels())["purpose"] = "e2e";
  return r;
}

v1::UploadPayloadRequest data(std::string bytes, std::int64_t offset) {
  v1::UploadPayloadRequest r;
  r.mutable_data_body()->set_data(std::move(bytes));
  r.mutable_data_body()->set_offset(offset);
  return r;
}

v1::UploadPayloadRequest final_digest(const std::string& digest) {
  v1::UploadPayloadRequest r;
  r.mutable_final_body()->set_expected_digest(digest);
  return r;
}

struct Download {
  grpc::Status status;
  std::vector<v1::DownloadPayloadResponse> chunks;
  std::string bytes() const {
    std::string out;
    for (const auto& c : chunks) out += c.data();
    return out;
  }
};

class PayloadTransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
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
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    return {status, reply};
  }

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

  v1::GetPayloadMetaResponse meta(const std::string& tenant, const std::string& uri) {
    v1::GetPayloadMetaRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_uri(uri);
    v1::GetPayloadMetaResponse reply;
    EXPECT_TRUE(stub_->GetPayloadMeta(context().get(), r, &reply).ok());
    return reply;
  }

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
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_->state_dir() / "payloads", ec)) {
      return entry.path();
    }
    return {};
  }

  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
    }
    return out;
  }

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
  ASSERT_EQ(::stat(store_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string id = ref.uri().substr(std::string("quor://payloads/").size());
  EXPECT_EQ(read_file(store_dir() / (id + ".bin")), bytes);

  const Download whole = download("tenant-a", ref.uri());
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
  EXPECT_EQ(whole.bytes(), bytes);
  ASSERT_EQ(whole.chunks.size(), 16u);  // 15 of 64 KiB and the rest
  EXPECT_EQ(whole.chunks[1].offset(), 65536);
  EXPECT_TRUE(whole.chunks.back().eof());
  EXPECT_FALSE(whole.chunks.front().eof());

  const Download range = download("tenant-a", ref.uri(), 999'990, 100);
  ASSERT_TRUE(range.status.ok());
  ASSERT_EQ(range.chunks.size(), 1u);
  EXPECT_EQ(range.bytes(), bytes.substr(999'990));
  EXPECT_EQ(range.chunks[0].total_size(), 1'000'000);
  EXPECT_TRUE(range.chunks[0].eof());

  EXPECT_EQ(meta("tenant-a", ref.uri()).ref().SerializeAsString(), ref.SerializeAsString());

  // Another tenant neither sees, reads nor removes it.
  EXPECT_EQ(meta("tenant-b", ref.uri()).error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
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
  EXPECT_EQ(whole.chunks.size(), (bytes.size() + 65535) / 65536);
  EXPECT_TRUE(whole.bytes() == bytes);
}

TEST_F(PayloadTransferE2e, RefusedUploadsAnswerInTheReplyAndLeaveNoFile) {
  const std::string bytes = pattern(100'000);
  struct Case {
    std::vector<v1::UploadPayloadRequest> frames;
    const char* code;
  };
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
  EXPECT_TRUE(fs::is_empty(store_dir(), ec)) << ec.message();
}

// A client that cancels mid-upload, or whose deadline passes, leaves no temporary file.
TEST_F(PayloadTransferE2e, AnAbandonedUploadLeavesNoTemporaryFile) {
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    v1::UploadPayloadResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (by_deadline ? 2s : 30s));
    auto writer = stub_->UploadPayload(&ctx, &reply);
    ASSERT_TRUE(writer->Write(init("tenant-a")));
    ASSERT_TRUE(writer->Write(data(pattern(200'000), 0)));
    ASSERT_TRUE(wait_until([&] { return temp_files().size() == 1; }));
    if (!by_deadline) ctx.TryCancel();
    const grpc::Status status = writer->Finish();
    EXPECT_EQ(status.error_code(),
              by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(wait_until([&] { return temp_files().empty(); })) << temp_files().front();
  }
  // The runtime still serves uploads afterwards.
  const auto [status, reply] = upload({init("tenant-a"), data("after", 0)});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(reply.ref().size_bytes(), 5);
}

}  // namespace
}  // namespace quor::testing
