#pragma once
// Calls from this runtime to its hub over a gRPC channel, awaited by asio coroutines without
// holding a thread: gRPC's callback reactors complete the waiting coroutine on its own executor.
// Every reply passes the wire checker before it is parsed. Cancelling the awaiting coroutine
// (for example as the losing side of `||`) cancels the gRPC call, and the await ends once gRPC
// has let go of the call.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "services/common/operation.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quor::runtime::hub_link {

using HubChannel = std::shared_ptr<grpc::Channel>;

// No deadline on the call.
inline constexpr std::chrono::milliseconds kNoDeadline{0};

// One unary call: `request` is sent to `path`, and the reply is checked and parsed into `reply`.
// The status the call ended with (OK with a parsed reply); a reply that fails the wire checker
// ends it with INTERNAL.
asio::awaitable<Status> hub_unary(HubChannel channel, std::string path, std::string request,
                                  google::protobuf::Message* reply,
                                  std::chrono::milliseconds timeout);

// A typed unary call; the reply or the status that ended the call.
template <typename Reply>
asio::awaitable<Outcome<Reply>> call_hub(HubChannel channel, std::string path, std::string request,
                                         std::chrono::milliseconds timeout) {
  Reply reply;
  Status status =
      co_await hub_unary(std::move(channel), std::move(path), std::move(request), &reply, timeout);
  if (!status.ok()) co_return status;
  co_return reply;
}

// The text of a hub call's status, as the hub client logs it.
std::string hub_status_text(const Status& status);

class StreamCall;

// One server-streaming call without a deadline, read item by item by one task. Dropping it
// cancels the call.
class HubStream {
 public:
  struct End {};
  // An item's bytes (not yet checked), the stream's normal end, or the status that ended it.
  using Next = std::variant<std::string, End, Status>;

  // Sends `request` to `path` and starts the call.
  HubStream(HubChannel channel, std::string path, std::string request);
  ~HubStream();
  HubStream(const HubStream&) = delete;
  HubStream& operator=(const HubStream&) = delete;

  asio::awaitable<Next> next();

  // One read of next_message: an item, the stream's normal end, or the status that ended it.
  struct Read {
    enum Kind { item, end, failed };
    Kind kind = end;
    Status status;
  };

  // The next item checked and parsed into `item`. An item that fails the wire checker ends the
  // read with INTERNAL.
  asio::awaitable<Read> next_message(google::protobuf::Message* item);

 private:
  std::shared_ptr<StreamCall> call_;
};

// Waits until the channel is connected, at most until `deadline`. False when it failed or the
// time ran out.
asio::awaitable<bool> await_channel_ready(HubChannel channel,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace quor::runtime::hub_link
