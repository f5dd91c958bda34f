/*
 * Carries this runtime's calls to its hub over gRPC's generic stub as raw byte buffers, so any
 * method path can be called without generated stubs. A unary call keeps its context and buffers in
 * a shared UnaryCall that the cancel handler and the completion callback both hold. A stream is a
 * StreamCall reactor that reads only when HubStream asks for the next item, parking that one
 * waiter until OnReadDone or OnDone completes it. Replies come back as bytes and reach protobuf
 * only after the wire checker accepts them. A readiness poll and a status-to-text helper round it
 * out.
 */
#include "services/hub_link/hub_calls.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <array>
#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/sync/waiter.h"
#include "wire/byte_buffers.h"
#include "wire/wire_check.h"

namespace quor::runtime::hub_link {

namespace {

// gRPC's numeric code is carried over unchanged into StatusCode.
Status status_of(const grpc::Status& status) {
  return Status(static_cast<StatusCode>(status.error_code()), status.error_message());
}

// The reply's bytes are walked by our checker before protobuf reads them.
Status parse_checked(const std::string& bytes, google::protobuf::Message* out) {
  // A reply the checker refuses becomes INTERNAL with the checker's message, and protobuf never
  // reads it.
  wire::DecodeError error;
  if (!wire::decode_checked(bytes, *out, &error)) {
    return Status(StatusCode::INTERNAL, wire::decode_status_message(error));
  }
  return Status::OK;
}

// What a unary call keeps alive until gRPC has finished with it.
struct UnaryCall {
  // Owned through a shared_ptr that the completion callback and the cancel handler both capture,
  // so the context and buffers live until gRPC has finished.
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
};

}  // namespace

// The reactor of one server-streaming call. It keeps itself alive until gRPC's last callback.
// A hold keeps the call from finishing while reads are still wanted; it is released when the
// reads end or when the stream is dropped. Reads are started on demand, one at a time.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                         public std::enable_shared_from_this<StreamCall> {
 public:
  using ReadWaiter = sync::detail::Waiter<HubStream::Next>;

  // The object must already be owned by a shared_ptr for shared_from_this. self_ keeps it alive
  // until OnDone. The hold is taken before StartCall, so gRPC cannot finish the call before reads
  // end. The single request is written as the last message, which closes the sending side.
  void start(const HubChannel& channel, const std::string& path, const std::string& request) {
    self_ = shared_from_this();
    request_ = wire::bytes_buffer(request);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  void start_next(std::unique_ptr<ReadWaiter> waiter, asio::cancellation_slot slot) {
    std::unique_lock lock(mutex_);
    // The call has already finished: the waiter is completed at once with End or the final status.
    if (done_) {
      HubStream::Next result = final_result();
      lock.unlock();
      waiter->complete({}, std::move(result));
      return;
    }
    waiter_ = std::move(waiter);
    if (slot.is_connected()) {
      // Holds only a weak pointer, so a late cancellation after the reactor is gone does nothing.
      slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto call = weak.lock()) call->context_.TryCancel();
      });
    }
    // The waiter stays parked in waiter_, and OnDone completes it with the final status.
    if (reads_ended_) return;  // the final status is on its way to OnDone
    read_pending_ = true;
    lock.unlock();
    // Called outside the lock; only one read is pending at a time because only one task reads.
    StartRead(&reply_);
  }

  // The stream's owner is gone: cancel the call and let gRPC finish it.
  void drop() {
    // With a read pending the hold is kept; OnReadDone releases it once it sees dropped_.
    context_.TryCancel();
    std::unique_lock lock(mutex_);
    dropped_ = true;
    if (!read_pending_) release_hold(lock);
  }

  void OnReadDone(bool ok) override {
    std::unique_ptr<ReadWaiter> waiter;
    std::string item;
    std::unique_lock lock(mutex_);
    read_pending_ = false;
    // ok: the item goes to the parked waiter. Not ok: the waiter stays parked and no item is
    // delivered here, so OnDone ends the wait with End or the error.
    if (ok) {
      item = wire::buffer_bytes(reply_);
      waiter = std::move(waiter_);
      if (dropped_) release_hold(lock);
    } else {
      reads_ended_ = true;
      // Lets gRPC go on to OnDone now that no more reads will come.
      release_hold(lock);
    }
    // release_hold may already have unlocked it.
    if (lock.owns_lock()) lock.unlock();
    if (waiter) waiter->complete({}, HubStream::Next(std::move(item)));
  }

  // Completes the parked waiter, if any, with End or the failing status. Every later start_next is
  // answered from done_.
  void OnDone(const grpc::Status& status) override {
    std::unique_ptr<ReadWaiter> waiter;
    HubStream::Next result;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      status_ = status_of(status);
      waiter = std::move(waiter_);
      result = final_result();
    }
    if (waiter) waiter->complete({}, std::move(result));
    // The last callback: nothing touches this reactor after it.
    auto self = std::move(self_);
  }

 private:
  // An OK finish is the stream's normal end; any other status is the error.
  HubStream::Next final_result() const {
    if (status_.ok()) return HubStream::End{};
    return status_;
  }

  // Unlocks `lock` before handing the hold back: RemoveHold may run OnDone inline.
  void release_hold(std::unique_lock<std::mutex>& lock) {
    // The hold is given back only once, whether by the end of reads or by drop.
    if (hold_released_) return;
    hold_released_ = true;
    lock.unlock();
    RemoveHold();
  }

  std::shared_ptr<StreamCall> self_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  std::unique_ptr<ReadWaiter> waiter_;
  // read_pending_: a StartRead awaits OnReadDone. reads_ended_: a read failed, so only OnDone is
  // left. dropped_: HubStream is gone. done_: OnDone has run and status_ is final.
  bool read_pending_ = false;
  bool reads_ended_ = false;
  bool hold_released_ = false;
  bool dropped_ = false;
  bool done_ = false;
  Status status_;
};

asio::awaitable<Status> hub_unary(HubChannel channel, std::string path, std::string request,
                                  google::protobuf::Message* reply,
                                  std::chrono::milliseconds timeout) {
  auto call = std::make_shared<UnaryCall>();
  call->request = wire::bytes_buffer(request);
  // A zero or negative timeout, such as kNoDeadline, leaves the call without a deadline.
  if (timeout > std::chrono::milliseconds::zero()) {
    call->context.set_deadline(std::chrono::system_clock::now() + timeout);
  }
  // A named initiation: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto initiation = [&call, &channel, &path](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Captures the call itself, so TryCancel always has a live context.
      slot.assign([call](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) call->context.TryCancel();
      });
    }
    std::shared_ptr<sync::detail::Waiter<grpc::Status>> waiter =
        sync::detail::make_waiter<grpc::Status>(std::move(handler));
    grpc::GenericStub stub(channel);
    // The completion callback also holds the call, keeping the buffers alive until gRPC has
    // written the reply.
    stub.UnaryCall(&call->context, path, grpc::StubOptions(), &call->request, &call->reply,
                   [waiter, call](grpc::Status done) { waiter->complete({}, done); });
  };
  grpc::Status status = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                      void(std::error_code, grpc::Status)>(
      initiation, asio::use_awaitable);
  // A failed call leaves the reply message untouched.
  if (!status.ok()) co_return status_of(status);
  co_return parse_checked(wire::buffer_bytes(call->reply), reply);
}

HubStream::HubStream(HubChannel channel, std::string path, std::string request)
    : call_(std::make_shared<StreamCall>()) {
  call_->start(channel, path, request);
}

// Cancels the call; the reactor keeps itself alive until gRPC's last callback, so it may outlive
// this object.
HubStream::~HubStream() { call_->drop(); }

asio::awaitable<HubStream::Next> HubStream::next() {
  // A local copy of the pointer keeps the reactor alive for the whole await.
  std::shared_ptr<StreamCall> call = call_;
  auto initiation = [&call](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    call->start_next(sync::detail::make_waiter<Next>(std::move(handler)), slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::error_code, Next)>(initiation,
                                                                       asio::use_awaitable);
}

asio::awaitable<HubStream::Read> HubStream::next_message(google::protobuf::Message* item) {
  Next next_item = co_await next();
  if (auto* status = std::get_if<Status>(&next_item)) co_return Read{Read::failed, *status};
  // A normal end still carries OK, so callers tell end from failure by the kind.
  if (std::holds_alternative<End>(next_item)) co_return Read{Read::end, Status::OK};
  Status parsed = parse_checked(std::get<std::string>(next_item), item);
  if (!parsed.ok()) co_return Read{Read::failed, std::move(parsed)};
  co_return Read{Read::item, Status::OK};
}

asio::awaitable<bool> await_channel_ready(HubChannel channel,
                                          std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Passing true makes an idle channel start connecting.
    switch (channel->GetState(true)) {
      case GRPC_CHANNEL_READY:
        co_return true;
      // A transient failure ends the wait at once; it is not waited out.
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        co_return false;
      default:
        break;
    }
    // Checked after the state, so a channel that is ready past the deadline still counts as ready;
    // a wait can run up to one poll beyond the deadline.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // gRPC's own state notification needs a completion queue of its own; a short poll costs
    // less than a thread for the few waits a session makes.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::string hub_status_text(const Status& status) {
  static constexpr std::array<const char*, 17> kNames = {"OK",
                                                         "CANCELLED",
                                                         "UNKNOWN",
                                                         "INVALID_ARGUMENT",
                                                         "DEADLINE_EXCEEDED",
                                                         "NOT_FOUND",
                                                         "ALREADY_EXISTS",
                                                         "PERMISSION_DENIED",
                                                         "RESOURCE_EXHAUSTED",
                                                         "FAILED_PRECONDITION",
                                                         "ABORTED",
                                                         "OUT_OF_RANGE",
                                                         "UNIMPLEMENTED",
                                                         "INTERNAL",
                                                         "UNAVAILABLE",
                                                         "DATA_LOSS",
                                                         "UNAUTHENTICATED"};
  const auto code = static_cast<std::size_t>(status.code);
  // Indexes the table by code, so code 14 gives "gRPC status UNAVAILABLE: <message>"; a code
  // outside the table shows its number, as in "gRPC status 20: <message>".
  const std::string name = code < kNames.size() ? kNames[code] : std::to_string(code);
  return "gRPC status " + name + ": " + status.message;
}

}  // namespace quor::runtime::hub_link
