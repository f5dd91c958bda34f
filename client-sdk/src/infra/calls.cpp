/*
 * Runs typed gRPC calls through the generic stub, sending and receiving raw bytes so that requests
 * pass encode_request and replies pass decode_reply. Each call first blocks in wait_service_ready,
 * then runs one unary or client-streaming exchange. Every failure comes back as one rendered
 * status text. A gRPC error status takes precedence, along with its trailing metadata; next comes
 * a missing reply, then a decode refusal, both reported as Internal.
 */
#include "infra/calls.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>
#include <utility>
#include <vector>

#include "infra/codec.h"
#include "infra/status_text.h"
#include "wire/byte_buffers.h"

namespace quor::sdk {
namespace {

// Copies each trailing key and value into owned strings, so the result outlives the context it was
// read from.
std::vector<std::pair<std::string, std::string>> trailing_metadata(
    const grpc::ClientContext& context) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

grpc::ByteBuffer encoded_buffer(const google::protobuf::Message& message) {
  return wire::bytes_buffer(encode_request(message));
}

// Waits for the one operation in flight on a queue that carries one call.
bool wait_one(grpc::CompletionQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  return queue.Next(&tag, &ok) && ok;
}

}  // namespace

std::optional<std::string> wait_service_ready(grpc::Channel& channel) {
  // Passing true asks an idle channel to start connecting, so the loop does not wait forever on a
  // channel that would stay idle.
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // gRPC keeps the cause of a failed connection attempt to itself.
      return render_status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error", "",
                           {});
    }
    // The wait has no deadline of its own, so it returns only when the state changes.
    channel.WaitForStateChange(state, std::chrono::system_clock::time_point::max());
    state = channel.GetState(true);
  }
  return std::nullopt;
}

std::optional<std::string> typed_unary_call(const SdkClient& client, std::string_view path,
                                            const google::protobuf::Message& request,
                                            google::protobuf::Message& reply,
                                            std::optional<std::chrono::milliseconds> timeout) {
  if (auto not_ready = wait_service_ready(*client.channel)) return not_ready;
  grpc::GenericStub stub(client.channel);
  grpc::ClientContext context;
  // Without a timeout the call has no deadline at all.
  if (timeout) context.set_deadline(std::chrono::system_clock::now() + *timeout);

  grpc::ByteBuffer request_buffer = wire::bytes_buffer(encode_request(request));
  grpc::ByteBuffer response_buffer;
  // The completion callback captures the promise by reference; the get() below blocks until that
  // callback has run, which keeps the promise, buffers and context alive for it.
  std::promise<grpc::Status> finished;
  stub.UnaryCall(&context, std::string(path), grpc::StubOptions(), &request_buffer,
                 &response_buffer,
                 [&finished](grpc::Status status) { finished.set_value(std::move(status)); });
  grpc::Status status = finished.get_future().get();
  if (!status.ok()) {
    return render_status(status.error_code(), status.error_message(), status.error_details(),
                         trailing_metadata(context));
  }
  // An OK status with no response bytes is still reported as a failure.
  if (!response_buffer.Valid()) {
    return render_status(grpc::StatusCode::INTERNAL, "Missing response message.", "", {});
  }
  // The reply is filled only when decode_reply accepts it, and the decode text becomes an Internal
  // status.
  if (auto failure = decode_reply(wire::buffer_bytes(response_buffer), reply)) {
    return render_status(grpc::StatusCode::INTERNAL, *failure, "", {});
  }
  return std::nullopt;
}

}  // namespace quor::sdk

namespace quor::sdk {

std::optional<std::string> typed_client_stream_call(
    const SdkClient& client, std::string_view path,
    const std::vector<const google::protobuf::Message*>& requests,
    google::protobuf::Message& reply) {
  if (auto not_ready = wait_service_ready(*client.channel)) return not_ready;
  grpc::GenericStub stub(client.channel);
  grpc::ClientContext context;
  grpc::CompletionQueue queue;
  // Each operation below uses a null tag, and every one is followed by exactly one wait_one, so
  // the queue's events match the operations in order.
  auto call = stub.PrepareCall(&context, std::string(path), &queue);
  bool got_reply = false;
  grpc::ByteBuffer response_buffer;
  call->StartCall(nullptr);
  // If the call fails to start, the writes and the read are skipped, but Finish still runs to
  // collect the status.
  if (wait_one(queue)) {
    bool writing = true;
    for (const auto* request : requests) {
      grpc::ByteBuffer buffer = encoded_buffer(*request);
      // Only one write may be outstanding at a time, so each write is awaited before the next. A
      // failed write stops the sending and skips WritesDone.
      call->Write(buffer, nullptr);
      if (!wait_one(queue)) {
        writing = false;
        break;
      }
    }
    if (writing) {
      call->WritesDone(nullptr);
      wait_one(queue);
    }
    // The read is attempted even after a failed write, and got_reply records whether a message
    // arrived.
    call->Read(&response_buffer, nullptr);
    got_reply = wait_one(queue);
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  wait_one(queue);
  // The queue must be shut down and drained until Next returns false before it is destroyed at the
  // end of scope.
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  // A non-OK status is reported before a missing reply, so a server error is never hidden behind
  // "Missing response message.".
  if (!status.ok()) {
    return render_status(status.error_code(), status.error_message(), status.error_details(),
                         trailing_metadata(context));
  }
  if (!got_reply) {
    return render_status(grpc::StatusCode::INTERNAL, "Missing response message.", "", {});
  }
  if (auto failure = decode_reply(wire::buffer_bytes(response_buffer), reply)) {
    return render_status(grpc::StatusCode::INTERNAL, *failure, "", {});
  }
  return std::nullopt;
}

}  // namespace quor::sdk
