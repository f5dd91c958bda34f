#include "infra/server_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "infra/calls.h"
#include "infra/codec.h"
#include "infra/status_text.h"
#include "wire/byte_buffers.h"

namespace quor::sdk {
namespace {

}  // namespace

// The call's reactor. A hold keeps the call from finishing while reads are still wanted; it is
// released when the reads end, when the server refuses the stream, or when the stream is
// dropped. Reads are started on demand, one at a time.
class StreamReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  void start(const SdkClient& client, std::string_view path, std::string request) {
    grpc::GenericStub stub(client.channel);
    request_ = wire::bytes_buffer(request);
    stub.PrepareBidiStreamingCall(&context_, std::string(path), grpc::StubOptions(), this);
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  // Waits for the stream to open; false when the server ended the call instead.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_.has_value(); });
    return *opened_;
  }

  // The next item, nullopt when the reads ended, or a time-out (`timed_out` set).
  std::optional<std::string> read(std::chrono::steady_clock::time_point deadline, bool& timed_out) {
    std::unique_lock lock(mutex_);
    if (!reads_ended_ && !read_pending_) {
      read_pending_ = true;
      lock.unlock();
      StartRead(&reply_);
      lock.lock();
    }
    if (!changed_.wait_until(lock, deadline, [&] { return item_ || reads_ended_; })) {
      timed_out = true;
      return std::nullopt;
    }
    return std::exchange(item_, std::nullopt);
  }

  // The call's final status, once the reads have ended.
  const grpc::Status& status() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

  std::string status_text() {
    const grpc::Status& final_status = status();
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const auto& [key, value] : context_.GetServerTrailingMetadata()) {
      metadata.emplace_back(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    return render_status(final_status.error_code(), final_status.error_message(),
                         final_status.error_details(), metadata);
  }

  // Cancels the call and waits until the library is done with this reactor.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    context_.TryCancel();
    release_hold();
    status();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      opened_ = ok;
    }
    changed_.notify_all();
    if (!ok) release_hold();
  }

  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      read_pending_ = false;
      if (ok) {
        item_ = wire::buffer_bytes(reply_);
      } else {
        reads_ended_ = true;
      }
    }
    changed_.notify_all();
    if (!ok || stopping()) release_hold();
  }

  void OnDone(const grpc::Status& status) override {
    // Notified under the lock: once done_ is seen, the owner may destroy this reactor.
    std::lock_guard lock(mutex_);
    status_ = status;
    done_ = true;
    if (!opened_) opened_ = false;
    reads_ended_ = true;
    changed_.notify_all();
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void release_hold() {
    {
      std::lock_guard lock(mutex_);
      if (hold_released_ || read_pending_) return;
      hold_released_ = true;
    }
    RemoveHold();
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> opened_;
  std::optional<std::string> item_;
  bool read_pending_ = false;
  bool reads_ended_ = false;
  bool hold_released_ = false;
  bool done_ = false;
  bool stopping_ = false;
  grpc::Status status_;
};

TypedServerStream::TypedServerStream() = default;

TypedServerStream::~TypedServerStream() {
  if (reactor_ != nullptr) reactor_->stop();
}

std::optional<std::string> TypedServerStream::open(const SdkClient& client, std::string_view path,
                                                   const google::protobuf::Message& request) {
  if (auto not_ready = wait_service_ready(*client.channel)) return not_ready;
  reactor_ = std::make_unique<StreamReactor>();
  reactor_->start(client, path, encode_request(request));
  if (reactor_->wait_open()) return std::nullopt;
  // A stream the server ended at once without an error is simply empty.
  if (reactor_->status().ok()) return std::nullopt;
  return reactor_->status_text();
}

TypedServerStream::Next TypedServerStream::next(google::protobuf::Message& item,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::string& failure) {
  bool timed_out = false;
  auto bytes = reactor_->read(deadline, timed_out);
  if (timed_out) return Next::timed_out;
  if (!bytes) {
    if (reactor_->status().ok()) return Next::closed;
    failure = reactor_->status_text();
    return Next::failed;
  }
  if (auto decode_failure = decode_reply(*bytes, item)) {
    failure = render_status(grpc::StatusCode::INTERNAL, *decode_failure, "", {});
    return Next::failed;
  }
  return Next::item;
}

}  // namespace quor::sdk
