// The strand side of a call: the outbound queue with one write in flight, and the inbound frames
// of streaming requests, both driven by the operation's awaits and by gRPC's reactions.

#include <utility>

#include "rpc/call.h"
#include "rpc/message_bytes.h"

namespace quor::runtime::rpc {

namespace {

grpc::Status call_over_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "call is over");
}

// Installed in the slot of an operation's pending read or write: a cancelled wait leaves the
// call's queue on the strand. A hook that fires late finds nothing under its id.
template <void (Call::*Cancel)(std::uint64_t)>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<Call> call, asio::any_io_executor strand, std::uint64_t id)
      : call_(std::move(call)), strand_(std::move(strand)), id_(id) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(strand_, [call = call_, id = id_] {
      if (auto locked = call.lock()) ((*locked).*Cancel)(id);
    });
  }

 private:
  std::weak_ptr<Call> call_;
  asio::any_io_executor strand_;
  std::uint64_t id_;
};

}  // namespace

// The initiation lambdas below capture no owning handle: GCC 12 may destroy a temporary of a
// co_await expression twice, so the call is kept alive by `self` in the coroutine frame and by
// copies made inside the initiation.
asio::awaitable<bool> Call::write_message(grpc::ByteBuffer message) {
  const auto self = shared_from_this();
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const bool accepted = co_await asio::async_initiate<decltype(token), void(std::error_code, bool)>(
      [this, &message](auto handler) {
        const std::uint64_t id = ++next_waiter_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook<&Call::cancel_write>>(weak_from_this(), strand_, id);
        }
        asio::dispatch(strand_,
                       [self = shared_from_this(), id, message = std::move(message),
                        waiter = sync::detail::make_waiter<bool>(std::move(handler))]() mutable {
                         self->queue_write(id, std::move(waiter), std::move(message));
                       });
      },
      token);
  co_return !ec && accepted;
}

void Call::queue_write(std::uint64_t id, std::unique_ptr<WriteWaiter> waiter,
                       grpc::ByteBuffer message) {
  if (finished_ || writes_closed_ || final_status_) {
    waiter->complete({}, false);
    return;
  }
  if (!write_in_flight_) {
    writing_ = std::move(message);
    write_in_flight_ = true;
    headers_sent_ = true;  // the first write carries them
    StartWrite(&writing_);
    waiter->complete({}, true);
    return;
  }
  if (queued_.size() < settings_.outbound_capacity) {
    queued_.push_back(std::move(message));
    waiter->complete({}, true);
    return;
  }
  waiting_writes_.emplace(id, PendingWrite{std::move(waiter), std::move(message)});
}

void Call::cancel_write(std::uint64_t id) {
  const auto it = waiting_writes_.find(id);
  if (it == waiting_writes_.end()) return;
  auto waiter = std::move(it->second.waiter);
  waiting_writes_.erase(it);
  waiter->abort();
}

void Call::send_headers() {
  if (headers_sent_ || finished_) return;
  headers_sent_ = true;
  StartSendInitialMetadata();
}

void Call::write_done(bool ok) {
  write_in_flight_ = false;
  if (!ok) {
    // The client is gone; the call ends with whatever the operation answers, or OnCancel.
    writes_closed_ = true;
    queued_.clear();
    for (auto& [id, pending] : waiting_writes_) pending.waiter->complete({}, false);
    waiting_writes_.clear();
    if (final_status_) end_on_strand(*final_status_);
    return;
  }
  start_next_write();
}

void Call::start_next_write() {
  if (finished_) return;
  if (queued_.empty()) {
    if (final_status_) end_on_strand(*final_status_);
    return;
  }
  writing_ = std::move(queued_.front());
  queued_.pop_front();
  if (!waiting_writes_.empty()) {
    auto admitted = waiting_writes_.begin();
    queued_.push_back(std::move(admitted->second.message));
    auto waiter = std::move(admitted->second.waiter);
    waiting_writes_.erase(admitted);
    waiter->complete({}, true);
  }
  write_in_flight_ = true;
  StartWrite(&writing_);
}

asio::awaitable<Call::Frame> Call::next_frame() {
  const auto self = shared_from_this();
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Frame frame = co_await asio::async_initiate<decltype(token), void(std::error_code, Frame)>(
      [this](auto handler) {
        const std::uint64_t id = ++next_waiter_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook<&Call::cancel_read>>(weak_from_this(), strand_, id);
        }
        asio::dispatch(strand_,
                       [self = shared_from_this(), id,
                        waiter = sync::detail::make_waiter<Frame>(std::move(handler))]() mutable {
                         self->want_frame(id, std::move(waiter));
                       });
      },
      token);
  if (ec) co_return call_over_status();
  co_return frame;
}

void Call::want_frame(std::uint64_t id, std::unique_ptr<ReadWaiter> waiter) {
  if (read_waiter_) {
    waiter->complete({}, grpc::Status(grpc::StatusCode::INTERNAL, "concurrent reads of a call"));
    return;
  }
  if (ready_frame_) {
    Frame frame = std::move(*ready_frame_);
    ready_frame_.reset();
    waiter->complete({}, std::move(frame));
    return;
  }
  if (read_terminal_) {
    waiter->complete({}, *read_terminal_);
    return;
  }
  read_waiter_ = std::move(waiter);
  read_waiter_id_ = id;
  if (!read_in_flight_) {
    read_in_flight_ = true;
    read_buffer_.Clear();
    StartRead(&read_buffer_);
  }
}

void Call::cancel_read(std::uint64_t id) {
  if (!read_waiter_ || read_waiter_id_ != id) return;
  auto waiter = std::move(read_waiter_);
  waiter->abort();
}

void Call::frame_arrived(bool ok, bool broken) {
  read_in_flight_ = false;
  Frame frame;
  if (!ok) {
    // A broken stream must not pass for a client that finished sending.
    if (broken) {
      frame = grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
    } else {
      frame = FrameSource::End{};
    }
    if (!read_terminal_) read_terminal_ = frame;
  } else if (auto status = check_request_size(read_buffer_)) {
    frame = std::move(*status);
  } else {
    grpc::ByteBuffer message;
    message.Swap(&read_buffer_);
    frame = std::move(message);
  }
  if (read_waiter_) {
    auto waiter = std::move(read_waiter_);
    waiter->complete({}, std::move(frame));
  } else if (ok && !read_terminal_) {
    ready_frame_ = std::move(frame);
  }
}

void Call::close_io() {
  writes_closed_ = true;
  queued_.clear();
  for (auto& [id, pending] : waiting_writes_) pending.waiter->complete({}, false);
  waiting_writes_.clear();
  if (!read_terminal_) read_terminal_ = call_over_status();
  ready_frame_.reset();
  if (read_waiter_) {
    auto waiter = std::move(read_waiter_);
    waiter->complete({}, *read_terminal_);
  }
}

}  // namespace quor::runtime::rpc
