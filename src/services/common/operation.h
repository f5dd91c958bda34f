#pragma once
// What a service operation is given and what it gives back, independent of any transport: the
// operation context (metadata, peer, deadline, cancellation), the outcome (a reply or a status),
// and the sink and source of streaming operations. The rpc adapter converts these to and from
// gRPC; missions, federation and tests call operations with them directly.
//
//   unary:            asio::awaitable<Outcome<Reply>> op(const RuntimeContext&, Request,
//                                                        OperationContext&)
//   server streaming: asio::awaitable<Status> op(const RuntimeContext&, Request, OperationContext&,
//                                                ServerSink<Item>&)
//   client streaming: asio::awaitable<Outcome<Reply>> op(const RuntimeContext&,
//                                                        RequestSource<Request>&,
//                                                        OperationContext&)
//   bidirectional:    asio::awaitable<Status> op(const RuntimeContext&, RequestSource<Request>&,
//                                                OperationContext&, ServerSink<Item>&)
//
// A unary operation returns its reply (business failures go in the reply's `error`) or, where
// the operation's contract says so, a status that ends the call. A streaming operation writes
// items through the sink and returns the status that ends the call after them. The sink and the
// source live until the operation returns; a task that it hands them to must end first.

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/sync/shutdown_token.h"

namespace quor::runtime {

// The status codes of a call's end, numbered as on the wire.
enum class StatusCode : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

struct Status {
  Status() = default;
  Status(StatusCode code, std::string message) : code(code), message(std::move(message)) {}
  static const Status OK;

  bool ok() const { return code == StatusCode::OK; }

  StatusCode code = StatusCode::OK;
  std::string message;
};
inline const Status Status::OK{};

template <typename Reply>
class Outcome {
 public:
  Outcome(Reply reply) : value_(std::move(reply)) {}     // NOLINT: implicit on purpose
  Outcome(Status status) : value_(std::move(status)) {}  // NOLINT: implicit on purpose

  bool has_reply() const { return std::holds_alternative<Reply>(value_); }
  Reply& reply() { return std::get<Reply>(value_); }
  const Status& status() const { return std::get<Status>(value_); }

 private:
  std::variant<Reply, Status> value_;
};

// The other end of a call, read from the transport only when an operation asks: few do, and a
// copy taken up front costs every call several allocations.
class CallPeer {
 public:
  virtual ~CallPeer() = default;
  // "ipv4:127.0.0.1:5555" style peer address.
  virtual std::string address() const = 0;
  // PEM of the client certificate when the connection uses mutual TLS, else empty.
  virtual std::string certificate_pem() const = 0;
};

struct OperationContext {
  // Request metadata with lower-case keys, in arrival order per key (header fields, then the
  // trailing fields a client sent).
  std::multimap<std::string, std::string> metadata;
  // The caller's end of the call; null for an operation called in-process. Lives as long as the
  // operation runs.
  const CallPeer* peer = nullptr;
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // Cancelled when the call ends for the server's side: client cancellation, disconnect,
  // deadline or shutdown. Streaming operations race their waits against it.
  sync::ShutdownToken done;

  std::string peer_address() const { return peer != nullptr ? peer->address() : std::string(); }
  std::string peer_certificate_pem() const {
    return peer != nullptr ? peer->certificate_pem() : std::string();
  }

  // The first value of `key` (lower case), if any.
  std::optional<std::string_view> metadata_value(std::string_view key) const {
    const auto it = metadata.find(std::string(key));
    if (it == metadata.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Outbound items of a streaming operation, written one at a time in order. A write waits
// (holding no thread) while the call's bounded outbound queue is full.
template <typename Item>
class ServerSink {
 public:
  virtual ~ServerSink() = default;
  // False once the call is over (client gone, deadline, shutdown): stop producing then.
  virtual asio::awaitable<bool> write(Item item) = 0;
};

// The inbound stream of a client-streaming or bidirectional operation. Each read yields the
// next message, the end of the client's stream, or the status that ends the call (a frame that
// could not be decoded).
template <typename Request>
class RequestSource {
 public:
  struct End {};
  using Item = std::variant<Request, End, Status>;
  virtual ~RequestSource() = default;
  virtual asio::awaitable<Item> read() = 0;
};

}  // namespace quor::runtime
