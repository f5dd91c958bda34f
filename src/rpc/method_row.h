#pragma once
// One row of the service catalog: a method's names and path, its call shape, its message types
// and the operation behind it. The builders below take a typed operation (see rpc/handler.h) and
// erase its types, so that one router and four call adapters serve every row. A row built without
// an operation answers UNIMPLEMENTED and instantiates no coroutine:
//
//   unary<v1::HealthRequest, v1::HealthResponse>(kService, "Health", observe::handle_health)
//   server_stream<v1::WatchEventsRequest, v1::WatchEventsResponse>(kService, "WatchEvents")

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <asio.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "rpc/message_bytes.h"
#include "rpc/status.h"
#include "runtime/mapped_bytes.h"
#include "services/common/operation.h"
#include "services/common/request_taker.h"
#include "state/runtime_state.h"

namespace quor::runtime::rpc {

enum class CallShape { unary, server_streaming, client_streaming, bidirectional };

// The outbound messages of a streaming call, already serialised.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // False once the call is over; the message is then dropped.
  virtual asio::awaitable<bool> write(MessageBuffer message) = 0;
};

// The inbound frames of a client-streaming or bidirectional call. A frame over
// the size limit comes as its status; decoding is left to the reader.
class FrameSource {
 public:
  struct End {};
  using Frame = std::variant<MessageBuffer, End, grpc::Status>;
  // Takes frames on the thread that received them, while the reader waits in next() and every
  // earlier frame has been read or taken: the reader is not woken for them. One frame at a time;
  // false leaves the frame to next(), and the frames after it follow it there.
  class Taker {
   public:
    virtual bool take(MessageBuffer &frame) = 0;

   protected:
    ~Taker() = default;
  };
  virtual ~FrameSource() = default;
  virtual asio::awaitable<Frame> next() = 0;
  // Null removes the taker; it must be removed before it goes away.
  virtual void set_taker(Taker *taker) = 0;
};

// Type-erased operations. The request message is owned by the call and outlives
// the coroutine.
using UnaryInvoker = std::function<asio::awaitable<Outcome<MessageBuffer>>(
    const RuntimeContext &, google::protobuf::Message &, OperationContext &)>;
using ServerStreamInvoker = std::function<asio::awaitable<Status>(
    const RuntimeContext &, google::protobuf::Message &, OperationContext &, ReplySink &)>;
using ClientStreamInvoker = std::function<asio::awaitable<Outcome<MessageBuffer>>(
    const RuntimeContext &, FrameSource &, OperationContext &)>;
using BidiInvoker = std::function<asio::awaitable<Status>(const RuntimeContext &, FrameSource &,
                                                          OperationContext &, ReplySink &)>;

struct MethodRow {
  std::string service;  // full name, "quor.v1.Observe"
  std::string method;   // "Health"
  std::string path;     // "/quor.v1.Observe/Health"
  CallShape shape = CallShape::unary;
  const google::protobuf::Message *request_prototype = nullptr;
  const google::protobuf::Descriptor *request = nullptr;
  const google::protobuf::Descriptor *reply = nullptr;
  std::variant<std::monostate, UnaryInvoker, ServerStreamInvoker, ClientStreamInvoker, BidiInvoker>
      invoker;

  bool implemented() const { return invoker.index() != 0; }
};

// Typed operations as the services write them.
template <typename Request, typename Reply>
using UnaryOp = std::function<asio::awaitable<Outcome<Reply>>(const RuntimeContext &, Request,
                                                              OperationContext &)>;
// A unary operation that answers with its reply's bytes, already encoded.
template <typename Request>
using EncodedUnaryOp = std::function<asio::awaitable<Outcome<MappedBytes>>(
    const RuntimeContext &, Request, OperationContext &)>;
template <typename Request, typename Item>
using ServerStreamOp = std::function<asio::awaitable<Status>(
    const RuntimeContext &, Request, OperationContext &, ServerSink<Item> &)>;
template <typename Request, typename Reply>
using ClientStreamOp = std::function<asio::awaitable<Outcome<Reply>>(
    const RuntimeContext &, RequestSource<Request> &, OperationContext &)>;
template <typename Request, typename Item>
using BidiOp = std::function<asio::awaitable<Status>(
    const RuntimeContext &, RequestSource<Request> &, OperationContext &, ServerSink<Item> &)>;

namespace detail {

template <typename Item>
class TypedSink final : public ServerSink<Item> {
 public:
  explicit TypedSink(ReplySink &out) : out_(out) {}
  // Serialised at once, so the item need not outlive the call.
  asio::awaitable<bool> write(Item item) override { return out_.write(serialize_message(item)); }

 private:
  ReplySink &out_;
};

template <typename Request>
class TypedSource final : public RequestSource<Request>,
                          public RequestTaker<Request>,
                          private FrameSource::Taker {
 public:
  using Item = typename RequestSource<Request>::Item;
  using TakeFn = typename RequestTaker<Request>::TakeFn;
  explicit TypedSource(FrameSource &in) : in_(in) {}
  ~TypedSource() override {
    if (take_) in_.set_taker(nullptr);
  }
  TypedSource(const TypedSource &) = delete;
  TypedSource &operator=(const TypedSource &) = delete;

  void take_while_reading(TakeFn take) override {
    take_ = std::move(take);
    in_.set_taker(take_ ? static_cast<FrameSource::Taker *>(this) : nullptr);
  }

  asio::awaitable<Item> read() override {
    FrameSource::Frame frame = co_await in_.next();
    if (auto *bytes = std::get_if<MessageBuffer>(&frame)) {
      Request request;
      if (auto failure = decode_request(bytes->bytes(), request))
        co_return from_grpc_status(*failure);
      co_return std::move(request);
    }
    if (auto *status = std::get_if<grpc::Status>(&frame)) co_return from_grpc_status(*status);
    co_return typename RequestSource<Request>::End{};
  }

 private:
  // A frame that does not decode is left to read(), which ends the call with its status.
  bool take(MessageBuffer &frame) override {
    if (decode_request(frame.bytes(), taking_)) return false;
    return take_(taking_);
  }

  FrameSource &in_;
  TakeFn take_;
  Request taking_;
};

template <typename Reply>
Outcome<MessageBuffer> serialize_outcome(Outcome<Reply> &outcome) {
  if (!outcome.has_reply()) return outcome.status();
  return serialize_message(outcome.reply());
}

// The typed operation lives in the row, which outlives every call (the catalog
// is built once).
template <typename Request, typename Reply>
asio::awaitable<Outcome<MessageBuffer>> run_unary(const UnaryOp<Request, Reply> &op,
                                                  const RuntimeContext &ctx,
                                                  google::protobuf::Message &request,
                                                  OperationContext &call) {
  Outcome<Reply> outcome = co_await op(ctx, std::move(static_cast<Request &>(request)), call);
  co_return serialize_outcome(outcome);
}

template <typename Request>
asio::awaitable<Outcome<MessageBuffer>> run_unary_encoded(const EncodedUnaryOp<Request> &op,
                                                          const RuntimeContext &ctx,
                                                          google::protobuf::Message &request,
                                                          OperationContext &call) {
  Outcome<MappedBytes> outcome = co_await op(ctx, std::move(static_cast<Request &>(request)), call);
  if (!outcome.has_reply()) co_return outcome.status();
  co_return encoded_message(std::move(outcome.reply()));
}

template <typename Request, typename Item>
asio::awaitable<Status> run_server_stream(const ServerStreamOp<Request, Item> &op,
                                          const RuntimeContext &ctx,
                                          google::protobuf::Message &request,
                                          OperationContext &call, ReplySink &out) {
  TypedSink<Item> sink(out);
  co_return co_await op(ctx, std::move(static_cast<Request &>(request)), call, sink);
}

template <typename Request, typename Reply>
asio::awaitable<Outcome<MessageBuffer>> run_client_stream(const ClientStreamOp<Request, Reply> &op,
                                                          const RuntimeContext &ctx,
                                                          FrameSource &in, OperationContext &call) {
  TypedSource<Request> source(in);
  Outcome<Reply> outcome = co_await op(ctx, source, call);
  co_return serialize_outcome(outcome);
}

template <typename Request, typename Item>
asio::awaitable<Status> run_bidi(const BidiOp<Request, Item> &op, const RuntimeContext &ctx,
                                 FrameSource &in, OperationContext &call, ReplySink &out) {
  TypedSource<Request> source(in);
  TypedSink<Item> sink(out);
  co_return co_await op(ctx, source, call, sink);
}

template <typename Request, typename Reply>
MethodRow make_row(std::string_view service, std::string_view method, CallShape shape) {
  MethodRow row;
  row.service = std::string(service);
  row.method = std::string(method);
  row.path = "/" + row.service + "/" + row.method;
  row.shape = shape;
  row.request_prototype = &Request::default_instance();
  row.request = Request::descriptor();
  row.reply = Reply::descriptor();
  return row;
}

}  // namespace detail

template <typename Request, typename Reply>
MethodRow unary(std::string_view service, std::string_view method) {
  return detail::make_row<Request, Reply>(service, method, CallShape::unary);
}

template <typename Request, typename Reply>
MethodRow unary(std::string_view service, std::string_view method, UnaryOp<Request, Reply> op) {
  MethodRow row = detail::make_row<Request, Reply>(service, method, CallShape::unary);
  row.invoker = UnaryInvoker([op = std::move(op)](const RuntimeContext &ctx,
                                                  google::protobuf::Message &request,
                                                  OperationContext &call) {
    return detail::run_unary<Request, Reply>(op, ctx, request, call);
  });
  return row;
}

// A unary method whose reply can run to many megabytes: the operation encodes the reply itself,
// off the call workers, and gRPC takes its blocks over as they are.
template <typename Request, typename Reply>
MethodRow unary_encoded(std::string_view service, std::string_view method,
                        EncodedUnaryOp<Request> op) {
  MethodRow row = detail::make_row<Request, Reply>(service, method, CallShape::unary);
  row.invoker = UnaryInvoker([op = std::move(op)](const RuntimeContext &ctx,
                                                  google::protobuf::Message &request,
                                                  OperationContext &call) {
    return detail::run_unary_encoded<Request>(op, ctx, request, call);
  });
  return row;
}

template <typename Request, typename Item>
MethodRow server_stream(std::string_view service, std::string_view method) {
  return detail::make_row<Request, Item>(service, method, CallShape::server_streaming);
}

template <typename Request, typename Item>
MethodRow server_stream(std::string_view service, std::string_view method,
                        ServerStreamOp<Request, Item> op) {
  MethodRow row = detail::make_row<Request, Item>(service, method, CallShape::server_streaming);
  row.invoker = ServerStreamInvoker([op = std::move(op)](const RuntimeContext &ctx,
                                                         google::protobuf::Message &request,
                                                         OperationContext &call, ReplySink &out) {
    return detail::run_server_stream<Request, Item>(op, ctx, request, call, out);
  });
  return row;
}

template <typename Request, typename Reply>
MethodRow client_stream(std::string_view service, std::string_view method) {
  return detail::make_row<Request, Reply>(service, method, CallShape::client_streaming);
}

template <typename Request, typename Reply>
MethodRow client_stream(std::string_view service, std::string_view method,
                        ClientStreamOp<Request, Reply> op) {
  MethodRow row = detail::make_row<Request, Reply>(service, method, CallShape::client_streaming);
  row.invoker = ClientStreamInvoker(
      [op = std::move(op)](const RuntimeContext &ctx, FrameSource &in, OperationContext &call) {
        return detail::run_client_stream<Request, Reply>(op, ctx, in, call);
      });
  return row;
}

template <typename Request, typename Item>
MethodRow bidi_stream(std::string_view service, std::string_view method) {
  return detail::make_row<Request, Item>(service, method, CallShape::bidirectional);
}

template <typename Request, typename Item>
MethodRow bidi_stream(std::string_view service, std::string_view method, BidiOp<Request, Item> op) {
  MethodRow row = detail::make_row<Request, Item>(service, method, CallShape::bidirectional);
  row.invoker = BidiInvoker([op = std::move(op)](const RuntimeContext &ctx, FrameSource &in,
                                                 OperationContext &call, ReplySink &out) {
    return detail::run_bidi<Request, Item>(op, ctx, in, call, out);
  });
  return row;
}

}  // namespace quor::runtime::rpc
