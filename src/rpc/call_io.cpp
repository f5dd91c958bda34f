// The I/O side of a call: the outbound queue with one write in flight, and the inbound frames of
// streaming requests read ahead into a bounded queue. gRPC's reactions and the operation's reads
// and writes meet under the call's I/O mutex; a waiter is only woken (posted to its executor)
// when the operation really had to wait, so a steady stream passes no frame between threads.
//
// The gRPC operations themselves start after the I/O mutex is released, under a mutex of their
// own: starting a write runs the transport's send, and holding the I/O mutex through it would
// make a producer queueing the next reply sleep on the mutex for every frame sent. The start
// mutex keeps every Start* before the call's Finish.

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

// Every later read gets its own copy of the end of the inbound side (End or a status).
FrameSource::Frame copy_terminal(const FrameSource::Frame& terminal) {
  if (const auto* status = std::get_if<grpc::Status>(&terminal)) return *status;
  return FrameSource::End{};
}

std::size_t frame_bytes(const FrameSource::Frame& frame) {
  const auto* message = std::get_if<MessageBuffer>(&frame);
  return message != nullptr ? message->length() : 0;
}

}  // namespace

// What was decided under the I/O mutex and is done once it is released: the gRPC operations to
// start, then the waiters to complete.
struct Call::Woken {
  bool start_write = false;
  bool start_read = false;
  std::vector<std::unique_ptr<WriteWaiter>> refused;
  std::vector<std::unique_ptr<WriteWaiter>> admitted;
  std::unique_ptr<ReadWaiter> reader;
  Frame frame;
};

// The buffers are the call's own: `writing_` and `read_buffer_` are only touched again once the
// operation started here has completed.
void Call::complete(Woken& woken) {
  if (woken.start_write || woken.start_read) {
    std::lock_guard start(start_mutex_);
    if (!finished_) {
      if (woken.start_write) StartWrite(&writing_.bytes());
      if (woken.start_read) StartRead(&read_buffer_);
    }
  }
  for (auto& waiter : woken.refused) waiter->complete({}, false);
  for (auto& waiter : woken.admitted) waiter->complete({}, true);
  if (woken.reader) woken.reader->complete({}, std::move(woken.frame));
}

bool Call::finish_once(const grpc::Status& status) {
  std::lock_guard start(start_mutex_);
  if (finished_.exchange(true)) return false;
  Finish(status);
  return true;
}

void Call::finish_with_reply() {
  Woken woken;
  {
    std::lock_guard start(start_mutex_);
    if (finished_.exchange(true)) return;
    {
      std::lock_guard lock(io_mutex_);
      close_io_locked(woken);
    }
    StartWriteAndFinish(&reply_.bytes(), grpc::WriteOptions(), grpc::Status::OK);
  }
  complete(woken);
}

// ---- outbound

void Call::start_write_locked(MessageBuffer message, Woken& woken) {
  writing_ = std::move(message);
  write_in_flight_ = true;
  headers_sent_ = true;  // the first write carries them
  woken.start_write = true;
}

bool Call::outbound_full_locked() const {
  return queued_.size() >= std::max<std::size_t>(settings_.outbound_capacity, 1) ||
         queued_bytes_ >= settings_.outbound_bytes;
}

void Call::queue_outbound_locked(MessageBuffer message) {
  queued_bytes_ += message.length();
  queued_.push_back(std::move(message));
}

MessageBuffer Call::take_outbound_locked() {
  MessageBuffer message = std::move(queued_.front());
  queued_.pop_front();
  queued_bytes_ -= message.length();
  return message;
}

void Call::clear_outbound_locked() {
  queued_.clear();
  queued_bytes_ = 0;
}

// A producer faster than the network is woken once the queue has drained to half, then fills it
// again without waiting, rather than being woken for every message sent.
void Call::admit_writers_locked(Woken& woken) {
  if (queued_.size() > settings_.outbound_capacity / 2 ||
      queued_bytes_ > settings_.outbound_bytes / 2) {
    return;
  }
  while (!waiting_writes_.empty() && !outbound_full_locked()) {
    auto admitted = waiting_writes_.begin();
    queue_outbound_locked(std::move(admitted->second.message));
    woken.admitted.push_back(std::move(admitted->second.waiter));
    waiting_writes_.erase(admitted);
  }
}

// The initiation lambdas below capture no owning handle: GCC 12 may destroy a temporary of a
// co_await expression twice, so the call is kept alive by `self` in the coroutine frame and by
// copies made inside the initiation.
asio::awaitable<bool> Call::write_message(MessageBuffer message) {
  const auto self = shared_from_this();
  std::optional<bool> taken;  // settled without waiting
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    if (finished_ || writes_closed_ || final_status_) {
      taken = false;
    } else if (!write_in_flight_) {
      start_write_locked(std::move(message), woken);
      taken = true;
    } else if (!outbound_full_locked()) {
      queue_outbound_locked(std::move(message));
      taken = true;
    }
  }
  complete(woken);
  if (taken) co_return *taken;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const bool accepted = co_await asio::async_initiate<decltype(token), void(std::error_code, bool)>(
      [this, &message](auto handler) {
        const std::uint64_t id = ++next_waiter_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook<&Call::cancel_write>>(weak_from_this(), strand_, id);
        }
        queue_write(id, sync::detail::make_waiter<bool>(std::move(handler)), std::move(message));
      },
      token);
  co_return !ec && accepted;
}

void Call::queue_write(std::uint64_t id, std::unique_ptr<WriteWaiter> waiter,
                       MessageBuffer message) {
  bool accepted = false;
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    if (finished_ || writes_closed_ || final_status_) {
      // refused below
    } else if (!write_in_flight_) {
      start_write_locked(std::move(message), woken);
      accepted = true;
    } else if (!outbound_full_locked()) {
      queue_outbound_locked(std::move(message));
      accepted = true;
    } else {
      waiting_writes_.emplace(id, PendingWrite{std::move(waiter), std::move(message)});
      return;
    }
  }
  complete(woken);
  waiter->complete({}, accepted);
}

void Call::cancel_write(std::uint64_t id) {
  std::unique_ptr<WriteWaiter> waiter;
  {
    std::lock_guard lock(io_mutex_);
    const auto it = waiting_writes_.find(id);
    if (it == waiting_writes_.end()) return;
    waiter = std::move(it->second.waiter);
    waiting_writes_.erase(it);
  }
  waiter->abort();
}

void Call::send_headers() {
  std::lock_guard start(start_mutex_);
  {
    std::lock_guard lock(io_mutex_);
    if (headers_sent_ || finished_) return;
    headers_sent_ = true;
  }
  StartSendInitialMetadata();
}

// A reaction: the next queued message goes out from here, without a trip through the strand.
void Call::OnWriteDone(bool ok) {
  Woken woken;
  std::optional<grpc::Status> end_with;
  {
    std::lock_guard lock(io_mutex_);
    write_in_flight_ = false;
    if (!ok) {
      // The client is gone; the call ends with whatever the operation answers, or OnCancel.
      writes_closed_ = true;
      clear_outbound_locked();
      for (auto& [id, pending] : waiting_writes_)
        woken.refused.push_back(std::move(pending.waiter));
      waiting_writes_.clear();
      end_with = final_status_;
    } else if (!finished_) {
      admit_writers_locked(woken);
      if (!queued_.empty()) {
        start_write_locked(take_outbound_locked(), woken);
      } else {
        end_with = final_status_;
      }
    }
  }
  complete(woken);
  if (end_with) end(std::move(*end_with));
}

// ---- inbound

// Reads ahead while the queue has room and the call is live; a frame taken out makes room again.
void Call::start_read_locked(Woken& woken) {
  if (read_in_flight_ || read_terminal_ || finished_) return;
  if (inbound_.size() >= std::max<std::size_t>(settings_.inbound_frames, 1) ||
      inbound_bytes_ >= settings_.inbound_bytes) {
    return;
  }
  read_in_flight_ = true;
  read_buffer_.Clear();
  woken.start_read = true;
}

Call::Frame Call::take_frame_locked(Woken& woken) {
  if (inbound_.empty()) return copy_terminal(*read_terminal_);
  Frame frame = std::move(inbound_.front());
  inbound_.pop_front();
  inbound_bytes_ -= frame_bytes(frame);
  start_read_locked(woken);
  return frame;
}

void Call::OnReadDone(bool ok) {
  if (single_request()) {
    read_request_frame(ok);
    return;
  }
  // The server context is only valid inside reactions, so whether a failed read means a broken
  // call is decided here.
  const bool broken = !ok && (cancelled_ || context_.IsCancelled());
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    read_in_flight_ = false;
    if (read_terminal_) return;  // the call is over; the frame is dropped
    if (!ok) {
      // A broken stream must not pass for a client that finished sending.
      read_terminal_ = broken ? Frame(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"))
                              : Frame(FrameSource::End{});
    } else if (auto status = check_request_size(read_buffer_)) {
      inbound_.push_back(std::move(*status));
    } else {
      MessageBuffer message;
      message.take(read_buffer_);
      if (!offer_taker_locked(message)) {
        inbound_bytes_ += message.length();
        inbound_.push_back(std::move(message));
      }
    }
    if (read_waiter_ && (!inbound_.empty() || read_terminal_)) {
      woken.reader = std::move(read_waiter_);
      woken.frame = take_frame_locked(woken);
    }
    start_read_locked(woken);
  }
  complete(woken);
}

// The waiting operation is suspended and every earlier frame is in its hands, so the taker may
// have this one, in order, without waking it.
bool Call::offer_taker_locked(MessageBuffer& message) {
  if (taker_ == nullptr || !read_waiter_ || !inbound_.empty() ||
      message.length() > settings_.taker_frame_bytes) {
    return false;
  }
  return taker_->take(message);
}

asio::awaitable<Call::Frame> Call::next_frame() {
  const auto self = shared_from_this();
  std::optional<Frame> ready;
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    if (!read_waiter_ && (!inbound_.empty() || read_terminal_)) ready = take_frame_locked(woken);
  }
  complete(woken);
  if (ready) co_return std::move(*ready);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Frame frame = co_await asio::async_initiate<decltype(token), void(std::error_code, Frame)>(
      [this](auto handler) {
        const std::uint64_t id = ++next_waiter_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook<&Call::cancel_read>>(weak_from_this(), strand_, id);
        }
        want_frame(id, sync::detail::make_waiter<Frame>(std::move(handler)));
      },
      token);
  if (ec) co_return call_over_status();
  co_return frame;
}

void Call::want_frame(std::uint64_t id, std::unique_ptr<ReadWaiter> waiter) {
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    if (read_waiter_) {
      woken.frame = grpc::Status(grpc::StatusCode::INTERNAL, "concurrent reads of a call");
    } else if (!inbound_.empty() || read_terminal_) {
      woken.frame = take_frame_locked(woken);
    } else {
      read_waiter_ = std::move(waiter);
      read_waiter_id_ = id;
      start_read_locked(woken);
    }
  }
  if (waiter) woken.reader = std::move(waiter);
  complete(woken);
}

void Call::set_taker(FrameSource::Taker* taker) {
  std::lock_guard lock(io_mutex_);
  taker_ = taker;
}

void Call::cancel_read(std::uint64_t id) {
  std::unique_ptr<ReadWaiter> waiter;
  {
    std::lock_guard lock(io_mutex_);
    if (!read_waiter_ || read_waiter_id_ != id) return;
    waiter = std::move(read_waiter_);
  }
  waiter->abort();
}

// ---- the end

void Call::close_io_locked(Woken& woken) {
  writes_closed_ = true;
  clear_outbound_locked();
  for (auto& [id, pending] : waiting_writes_) woken.refused.push_back(std::move(pending.waiter));
  waiting_writes_.clear();
  if (!read_terminal_) read_terminal_ = call_over_status();
  inbound_.clear();
  inbound_bytes_ = 0;
  if (read_waiter_) {
    woken.reader = std::move(read_waiter_);
    woken.frame = copy_terminal(*read_terminal_);
  }
}

void Call::close_io() {
  Woken woken;
  {
    std::lock_guard lock(io_mutex_);
    close_io_locked(woken);
  }
  complete(woken);
}

}  // namespace quor::runtime::rpc
