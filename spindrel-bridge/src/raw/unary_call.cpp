#include "raw/unary_call.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "wire/byte_buffers.h"

namespace quor::bridge::raw {
namespace {

enum class Step : std::uintptr_t { start = 1, write, read, finish };

void* tag(Step step) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(step)); }

Step step_of(void* tag) { return static_cast<Step>(reinterpret_cast<std::uintptr_t>(tag)); }

// The call's steps in flight and how its time limit stands.
class Steps {
 public:
  explicit Steps(const TimeLimit& limit) {
    if (limit) give_up_ = std::chrono::system_clock::now() + *limit;
  }

  // The next finished step; false once the queue is shut down. The first wait past the limit
  // cancels the call, whose steps then finish failed.
  bool next(grpc::CompletionQueue& queue, grpc::ClientContext& context, void*& got, bool& ok) {
    while (give_up_ && !timed_out_) {
      switch (queue.AsyncNext(&got, &ok, *give_up_)) {
        case grpc::CompletionQueue::GOT_EVENT:
          return true;
        case grpc::CompletionQueue::SHUTDOWN:
          return false;
        case grpc::CompletionQueue::TIMEOUT:
          timed_out_ = true;
          context.TryCancel();
      }
    }
    return queue.Next(&got, &ok);
  }

  bool timed_out() const { return timed_out_; }

 private:
  std::optional<std::chrono::system_clock::time_point> give_up_;
  bool timed_out_ = false;
};

CallStatus failure_status(const grpc::Status& status, const grpc::ClientContext& context) {
  CallStatus failed{status.error_code(), status.error_message(), status.error_details(), {}};
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    failed.metadata.emplace_back(std::string(key.data(), key.size()),
                                 std::string(value.data(), value.size()));
  }
  return failed;
}

}  // namespace

Collected run_unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::map<std::string, std::string>& headers,
                         const std::string& request, const TimeLimit& limit,
                         const std::string& timeout_text) {
  Steps steps(limit);
  grpc::CompletionQueue queue;
  Collected out;
  {
    // The context, and with it the call's hold on the channel, is let go on this thread.
    grpc::ClientContext context;
    for (const auto& [key, value] : headers) context.AddMetadata(key, value);
    // The headers travel with the request and the half-close: one write.
    context.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel);
    auto call = stub.PrepareCall(&context, path, &queue);
    const grpc::ByteBuffer request_buffer = wire::bytes_buffer(request);
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::optional<std::string> first_reply;

    call->StartCall(tag(Step::start));
    call->Write(request_buffer, grpc::WriteOptions().set_last_message(), tag(Step::write));
    call->Read(&reply, tag(Step::read));
    int in_flight = 2;
    void* got = nullptr;
    bool ok = false;
    while (in_flight > 0 && steps.next(queue, context, got, ok)) {
      const Step step = step_of(got);
      if (step == Step::start) continue;  // corked: the start goes out with the write
      --in_flight;
      if (step != Step::read) continue;
      if (ok) {
        // Replies past the first are read only so that the status can arrive.
        if (!first_reply) first_reply = wire::buffer_bytes(reply);
        reply.Clear();
        call->Read(&reply, tag(Step::read));
      } else {
        call->Finish(&status, tag(Step::finish));
      }
      ++in_flight;
    }

    if (steps.timed_out()) {
      out.failure = CallStatus{grpc::StatusCode::DEADLINE_EXCEEDED, timeout_text, "", {}};
    } else if (!status.ok()) {
      out.failure = failure_status(status, context);
    } else if (!first_reply) {
      out.failure = CallStatus{grpc::StatusCode::INTERNAL, "Missing response message.", "", {}};
    } else {
      out.replies.push_back(std::move(*first_reply));
    }
  }
  queue.Shutdown();
  void* got = nullptr;
  bool ok = false;
  while (queue.Next(&got, &ok)) {
  }
  return out;
}

}  // namespace quor::bridge::raw
