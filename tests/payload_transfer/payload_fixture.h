/*
 * PayloadTest owns a temporary root directory and builds a StateFixture whose payload store lies
 * under that root. The destructor deletes the whole tree after each test. Tests script an upload
 * as a list of frames or statuses built with init_frame, data_frame and final_frame.
 * ScriptedSource plays those items back to the upload handler and counts how many were read. Each
 * helper gives the handler a fresh OperationContext and runs it to its end. Downloads are
 * collected by ChunkSink, which can be told to refuse writes after a set count.
 */
#pragma once
// A runtime state whose payload store lies in a private temporary folder, scripted upload
// streams, and helpers that run the PayloadTransfer operations to completion.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/transfer.pb.h"
#include "services/common/operation.h"
#include "services/payload_transfer/payload_transfer.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "support/e2e_harness.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::testing {

using UploadFrame = v1::UploadPayloadRequest;
using UploadItem = runtime::RequestSource<UploadFrame>::Item;

// An empty tenant leaves the envelope unset altogether, which is how tests build an init frame
// without an envelope. total_size 0 is the default. Each label is copied into the init body's
// label map.
inline UploadFrame init_frame(const std::string& tenant, std::int64_t total_size = 0,
                              std::map<std::string, std::string> labels = {}) {
  UploadFrame f;
  auto* init = f.mutable_init_body();
  if (!tenant.empty()) init->mutable_envelope()->set_tenant_id(tenant);
  init->set_total_size(total_size);
  for (auto& [k, v] : labels) (*init->mutable_labels())[k] = v;
  return f;
}

// offset is where the bytes go in the stored file. The tests also send negative offsets and
// offsets that overlap earlier bytes.
inline UploadFrame data_frame(std::string bytes, std::int64_t offset) {
  UploadFrame f;
  f.mutable_data_body()->set_data(std::move(bytes));
  f.mutable_data_body()->set_offset(offset);
  return f;
}

// An empty digest is still sent as a final frame.
inline UploadFrame final_frame(const std::string& digest) {
  UploadFrame f;
  f.mutable_final_body()->set_expected_digest(digest);
  return f;
}

// Hands out its items in order, then the end of the stream; counts the reads.
class ScriptedSource final : public runtime::RequestSource<UploadFrame> {
 public:
  explicit ScriptedSource(std::vector<UploadItem> items) : items_(std::move(items)) {}
  // reads_ also counts reads that return End, so reads() tells how far the handler got. For
  // example, 3 items plus one End read gives 4.
  asio::awaitable<Item> read() override {
    if (reads_ < items_.size()) co_return items_[reads_++];
    ++reads_;
    co_return End{};
  }
  std::size_t reads() const { return reads_; }

 private:
  std::vector<UploadItem> items_;
  std::size_t reads_ = 0;
};

// Collects download chunks; stops accepting after `accept` items when set.
class ChunkSink final : public runtime::ServerSink<v1::DownloadPayloadResponse> {
 public:
  std::vector<v1::DownloadPayloadResponse> items;
  // SIZE_MAX means "accept everything".
  std::size_t accept = SIZE_MAX;
  // Once `accept` items are held, the chunk is dropped and false is returned, which the download
  // handler takes as the client being gone.
  asio::awaitable<bool> write(v1::DownloadPayloadResponse item) override {
    if (items.size() >= accept) co_return false;
    items.push_back(std::move(item));
    co_return true;
  }
};

// The payload store is placed under the test's root, so the destructor's remove_all also deletes
// it.
inline runtime::RuntimeConfig config_with_store(const std::filesystem::path& root) {
  runtime::RuntimeConfig c;
  c.folders.temp_dir = root;
  c.folders.payload_store_base = {root / "payloads", false};
  return c;
}

class PayloadTest : public ::testing::Test {
 protected:
  // root_ is declared before fx_, so it already holds the temporary path when
  // config_with_store(root_) builds the fixture's configuration.
  PayloadTest() : root_(make_temp_dir("quor-payload-test")), fx_(config_with_store(root_)) {}
  ~PayloadTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    std::filesystem::remove_all(root_, ec);
  }

  runtime::RuntimeState& state() { return fx_.state(); }
  const std::filesystem::path& store() { return state().payload_store_dir; }

  // The handler reads from `source` until it replies or the stream ends. The Outcome holds either
  // that reply or the status that ended the call.
  runtime::Outcome<v1::UploadPayloadResponse> upload(ScriptedSource& source) {
    runtime::OperationContext call;
    return run_outcome(runtime::payload_transfer::handle_upload_payload(fx_.ctx, source, call));
  }
  runtime::Outcome<v1::UploadPayloadResponse> upload(std::vector<UploadItem> items) {
    ScriptedSource source(std::move(items));
    return upload(source);
  }
  // Uploads `bytes` for `tenant` in one frame and returns the payload's reference.
  v1::PayloadRef stored(const std::string& tenant, const std::string& bytes) {
    // A single data frame at offset 0 with no final frame, so the declared size and the digest are
    // not checked.
    auto outcome = upload({init_frame(tenant), data_frame(bytes, 0)});
    EXPECT_TRUE(outcome.has_reply());
    // With no reply, an empty PayloadRef is returned. Its empty URI makes later lookups by that
    // reference fail.
    if (!outcome.has_reply()) return {};
    EXPECT_FALSE(outcome.reply().has_error()) << outcome.reply().error().message();
    return outcome.reply().ref();
  }

  // run_coro runs the download coroutine to its end. Chunks go to `sink`, and only the final
  // status is returned.
  runtime::Status download(v1::DownloadPayloadRequest request, ChunkSink& sink) {
    runtime::OperationContext call;
    return run_coro(runtime::payload_transfer::handle_download_payload(fx_.ctx, std::move(request),
                                                                       call, sink));
  }
  // Calls .reply() directly, so these helpers are only for calls that end with a reply.
  v1::GetPayloadMetaResponse meta(v1::GetPayloadMetaRequest request) {
    runtime::OperationContext call;
    return run_outcome(runtime::payload_transfer::handle_get_payload_meta(fx_.ctx,
                                                                          std::move(request), call))
        .reply();
  }
  v1::DeletePayloadResponse remove(v1::DeletePayloadRequest request) {
    runtime::OperationContext call;
    return run_outcome(
               runtime::payload_transfer::handle_delete_payload(fx_.ctx, std::move(request), call))
        .reply();
  }

  // Names of the files in the store directory (none when it does not exist).
  std::vector<std::string> store_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing store directory yield an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(store(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path root_;
  StateFixture fx_;
};

// Works for any request type that has an envelope and a uri. As in init_frame, an empty tenant
// leaves the envelope unset.
template <typename Request>
Request payload_request(const std::string& tenant, const std::string& uri) {
  Request r;
  if (!tenant.empty()) r.mutable_envelope()->set_tenant_id(tenant);
  r.set_uri(uri);
  return r;
}

}  // namespace quor::testing
