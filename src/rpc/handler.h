#pragma once
// The plain interface that operations of the services implement, one per call shape. The call
// adapters own gRPC; operations never touch reactors, only these types.
//
//   unary:            asio::awaitable<Outcome<Reply>> op(const RuntimeContext&, Request, CallContext&)
//   server streaming: asio::awaitable<grpc::Status>   op(const RuntimeContext&, Request, CallContext&,
//                                                        ServerSink<Item>&)
//   client streaming: asio::awaitable<Outcome<Reply>> op(const RuntimeContext&, RequestSource<Request>&,
//                                                        CallContext&)
//   bidirectional:    asio::awaitable<grpc::Status>   op(const RuntimeContext&, RequestSource<Request>&,
//                                                        CallContext&, ServerSink<Item>&)
//
// A unary operation returns its reply (business failures go in the reply's `error`) or, where
// the operation's contract says so, a gRPC status that ends the call. A streaming operation
// writes items through the sink and returns the status that ends the call after them. The sink
// and the source live until the operation returns; a task that it hands them to must end first.

#include <grpcpp/support/status.h>

#include <asio.hpp>
#include <utility>
#include <variant>

#include "rpc/call_context.h"
#include "state/runtime_state.h"

namespace quor::runtime::rpc {

template <typename Reply>
class Outcome {
 public:
  Outcome(Reply reply) : value_(std::move(reply)) {}            // NOLINT: implicit on purpose
  Outcome(grpc::Status status) : value_(std::move(status)) {}   // NOLINT: implicit on purpose

  bool has_reply() const { return std::holds_alternative<Reply>(value_); }
  Reply& reply() { return std::get<Reply>(value_); }
  const grpc::Status& status() const { return std::get<grpc::Status>(value_); }

 private:
  std::variant<Reply, grpc::Status> value_;
};

// Outbound items of a streaming call, written one at a time in order. A write waits (holding no
// thread) while the call's bounded outbound queue is full.
template <typename Item>
class ServerSink {
 public:
  virtual ~ServerSink() = default;
  // False once the call is over (client gone, deadline, shutdown): stop producing then.
  virtual asio::awaitable<bool> write(Item item) = 0;
};

// The inbound stream of a client-streaming or bidirectional call. Each read decodes the next
// frame: a message, the end of the client's stream, or the decoding status that ends the call.
template <typename Request>
class RequestSource {
 public:
  struct End {};
  using Item = std::variant<Request, End, grpc::Status>;
  virtual ~RequestSource() = default;
  virtual asio::awaitable<Item> read() = 0;
};

}  // namespace quor::runtime::rpc
