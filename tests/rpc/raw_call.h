#pragma once
// Raw gRPC calls by path with message bytes as given, for tests of routing and frame rules: each
// string is sent as one message frame, then the client half-closes and reads every reply.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quor::testing {

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;
};

inline grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// One call, driven step by step on a private completion queue.
class RawCall {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
          const std::vector<std::pair<std::string, std::string>>& metadata = {},
          std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : stub_(channel) {
    context_.set_deadline(std::chrono::system_clock::now() + timeout);
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    call_ = stub_.PrepareCall(&context_, path, &cq_);
    call_->StartCall(tag());
    ok_ = next();
  }

  ~RawCall() {
    if (!finished_) {
      context_.TryCancel();
      finish();
    }
    cq_.Shutdown();
    void* ignored_tag;
    bool ignored_ok;
    while (cq_.Next(&ignored_tag, &ignored_ok)) {
    }
  }

  // False once the call no longer takes messages.
  bool write(const std::string& bytes) {
    if (!ok_) return false;
    const grpc::ByteBuffer buffer = to_byte_buffer(bytes);
    call_->Write(buffer, tag());
    ok_ = next();
    return ok_;
  }

  void writes_done() {
    if (!ok_) return;
    call_->WritesDone(tag());
    next();
  }

  // The next reply message, or false at the end of the replies.
  bool read(std::string& out) {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, tag());
    if (!next()) return false;
    out = to_string(buffer);
    return true;
  }

  // Waits for the response headers; false when the call ended without them.
  bool read_headers() {
    call_->ReadInitialMetadata(tag());
    return next();
  }

  void cancel() { context_.TryCancel(); }

  grpc::Status finish() {
    grpc::Status status;
    call_->Finish(&status, tag());
    next();
    finished_ = true;
    return status;
  }

  grpc::ClientContext& context() { return context_; }

 private:
  void* tag() { return this; }
  bool next() {
    void* got = nullptr;
    bool ok = false;
    cq_.Next(&got, &ok);
    return ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool ok_ = false;
  bool finished_ = false;
};

// Sends `messages` as frames, half-closes, reads every reply and the status.
inline RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::vector<std::string>& messages) {
  RawCall call(channel, path);
  for (const auto& message : messages) {
    if (!call.write(message)) break;
  }
  call.writes_done();
  RawReply reply;
  std::string message;
  while (call.read(message)) reply.messages.push_back(std::move(message));
  reply.status = call.finish();
  return reply;
}

}  // namespace quor::testing
