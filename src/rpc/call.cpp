#include "rpc/call.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <exception>
#include <string>
#include <utility>

#include "quor/console_logger.h"
#include "rpc/message_bytes.h"
#include "state/runtime_state.h"

namespace quor::runtime::rpc {

namespace {

constexpr std::string_view kTarget = "quor_runtime::rpc";

void fill_call_context(grpc::CallbackServerContext& context, OperationContext& call) {
  for (const auto& [key, value] : context.client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }
  call.deadline = context.deadline();
}

void read_peer(grpc::CallbackServerContext& context, std::string& address,
               std::string& certificate_pem) {
  address = context.peer();
  const auto auth = context.auth_context();
  if (auth && auth->IsPeerAuthenticated()) {
    const auto certs = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    if (!certs.empty()) certificate_pem.assign(certs.front().data(), certs.front().size());
  }
}

}  // namespace

std::string Call::Peer::address() const {
  std::lock_guard lock(call_.context_mutex_);
  return call_.peer_locked().address;
}

std::string Call::Peer::certificate_pem() const {
  std::lock_guard lock(call_.context_mutex_);
  return call_.peer_locked().certificate_pem;
}

class Call::Sink final : public ReplySink {
 public:
  explicit Sink(Call& call) : call_(call) {}
  asio::awaitable<bool> write(MessageBuffer message) override {
    return call_.write_message(std::move(message));
  }

 private:
  Call& call_;
};

class Call::Source final : public FrameSource {
 public:
  explicit Source(Call& call) : call_(call) {}
  asio::awaitable<Frame> next() override { return call_.next_frame(); }
  void set_taker(Taker* taker) override { call_.set_taker(taker); }

 private:
  Call& call_;
};

Call::Call(const MethodRow& row, grpc::CallbackServerContext& context, const CallSettings& settings,
           LaunchQueue& launches, std::function<void(Call&)> on_done)
    : row_(row),
      context_(context),
      settings_(settings),
      launches_(launches),
      on_done_(std::move(on_done)),
      strand_(asio::make_strand(settings_.executor)),
      time_limit_(strand_),
      peer_view_(*this) {
  fill_call_context(context_, call_);
  call_.peer = &peer_view_;
}

// Read once, while the server context is alive; later asks get the same answer.
const Call::PeerRecord& Call::peer_locked() {
  if (!peer_) {
    peer_.emplace();
    if (!context_gone_) read_peer(context_, peer_->address, peer_->certificate_pem);
  }
  return *peer_;
}

std::shared_ptr<Call> Call::start(const MethodRow& row, grpc::CallbackServerContext& context,
                                  const CallSettings& settings, LaunchQueue& launches,
                                  std::function<void(Call&)> on_done) {
  auto call = std::make_shared<Call>(row, context, settings, launches, std::move(on_done));
  call->self_ = call;
  if (call->single_request()) {
    call->request_.reset(row.request_prototype->New());
    call->StartRead(&call->read_buffer_);
  } else {
    call->launch();
  }
  return call;
}

bool Call::single_request() const {
  return row_.shape == CallShape::unary || row_.shape == CallShape::server_streaming;
}

bool Call::streams_replies() const {
  return row_.shape == CallShape::server_streaming || row_.shape == CallShape::bidirectional;
}

void Call::end(grpc::Status status) {
  asio::post(strand_, [self = shared_from_this(), status = std::move(status)]() mutable {
    self->end_on_strand(std::move(status));
  });
}

void Call::break_off() {
  std::lock_guard lock(context_mutex_);
  if (!context_gone_) context_.TryCancel();
}

void Call::OnCancel() {
  cancelled_ = true;
  call_.done.cancel();
  end(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
}

void Call::OnDone() {
  {
    std::lock_guard lock(context_mutex_);
    // An operation that is still unwinding may yet ask for its peer.
    if (!operation_over_) peer_locked();
    context_gone_ = true;
  }
  if (on_done_) on_done_(*this);
  // Last use of `this` by gRPC; a coroutine that is still unwinding may hold the call a while.
  auto release = std::move(self_);
}

// Every request frame of a single-request call is read and decoded before the operation runs:
// the first is the request, later ones are checked and dropped.
void Call::read_request_frame(bool ok) {
  if (finished_) return;
  if (!ok) {
    if (cancelled_ || context_.IsCancelled()) return;  // OnCancel ends the call
    if (!have_request_) {
      finish_once(missing_request_status());
      return;
    }
    launch();
    return;
  }
  if (auto status = check_request_size(read_buffer_)) {
    finish_once(*status);
    return;
  }
  google::protobuf::Message* target = request_.get();
  if (have_request_) {
    if (!extra_request_) extra_request_.reset(row_.request_prototype->New());
    extra_request_->Clear();
    target = extra_request_.get();
  }
  if (auto status = decode_request(read_buffer_, *target)) {
    finish_once(*status);
    return;
  }
  have_request_ = true;
  read_buffer_.Clear();
  // The call's end may come from the strand meanwhile (a cancellation).
  std::lock_guard start(start_mutex_);
  if (!finished_) StartRead(&read_buffer_);
}

// The queue holds the call through its item, the call's own base.
void Call::launch() {
  auto self = shared_from_this();
  auto* item = static_cast<LaunchQueue::Item*>(this);
  launches_.push(std::shared_ptr<LaunchQueue::Item>(std::move(self), item));
}

// On the pool, the strand runs this inline, unless a turn of it is already under way.
void Call::launch_now() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->finished_) return;
    self->op_running_ = true;
    // The cancellation signal lives in the call and must outlive every use asio makes of it,
    // which lasts until the coroutine's bottom frame is gone. That frame holds the function below
    // as its parameter, and with it the call, to its very end, so the completion has nothing
    // left to keep alive.
    asio::co_spawn(
        self->strand_, [self] { return self->run(); },
        asio::bind_cancellation_slot(self->cancel_.slot(), [](const std::exception_ptr&) {}));
    // The operation has run up to its first wait. A stream that is still open sends its
    // response headers now, so that a client waiting for it to open need not wait for its first
    // item; one that already ended keeps its trailers-only answer.
    if (self->op_running_ && self->streams_replies()) self->send_headers();
    // Only an operation that is still running needs the time limit, which saves most calls a
    // timer.
    if (self->op_running_ && self->row_.shape == CallShape::unary) {
      self->time_limit_.expires_after(self->settings_.unary_time_limit);
      self->time_limit_.async_wait([self](std::error_code ec) {
        if (ec) return;
        self->end_on_strand(
            grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "call time limit exceeded"));
      });
    }
  });
}

asio::awaitable<void> Call::run() {
  Sink sink(*this);
  Source source(*this);
  std::optional<Outcome<MessageBuffer>> outcome;
  try {
    outcome.emplace(co_await invoke(sink, source));
  } catch (const std::exception& e) {
    // An operation cut short by the end of its call unwinds with an exception; only a failure
    // of a live call is the operation's fault.
    if (!finished_) {
      QUOR_LOG_ERROR(kTarget, "operation failed with an exception",
                     {{"method", row_.path}, {"error", e.what()}});
    }
    outcome.emplace(Status(StatusCode::INTERNAL, "internal error"));
  } catch (...) {
    if (!finished_) {
      QUOR_LOG_ERROR(kTarget, "operation failed with an exception", {{"method", row_.path}});
    }
    outcome.emplace(Status(StatusCode::INTERNAL, "internal error"));
  }
  settle(std::move(*outcome));
  // The spawn's completion does nothing. Left as it is, an operation that never waited has it
  // posted to the strand, and the strand's next turn wakes another worker for every such call.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

asio::awaitable<Outcome<MessageBuffer>> Call::invoke(Sink& sink, Source& source) {
  const RuntimeContext& runtime = *settings_.runtime;
  switch (row_.shape) {
    case CallShape::unary:
      co_return co_await std::get<UnaryInvoker>(row_.invoker)(runtime, *request_, call_);
    case CallShape::server_streaming:
      co_return co_await std::get<ServerStreamInvoker>(row_.invoker)(runtime, *request_, call_,
                                                                     sink);
    case CallShape::client_streaming:
      co_return co_await std::get<ClientStreamInvoker>(row_.invoker)(runtime, source, call_);
    case CallShape::bidirectional:
      co_return co_await std::get<BidiInvoker>(row_.invoker)(runtime, source, call_, sink);
  }
  co_return Status(StatusCode::INTERNAL, "unknown call shape");
}

// The operation's outcome ends the call, after any replies it queued.
void Call::settle(Outcome<MessageBuffer> outcome) {
  op_running_ = false;
  operation_over_ = true;
  time_limit_.cancel();
  if (finished_) return;
  if (outcome.has_reply()) {
    reply_ = std::move(outcome.reply());
    call_.done.cancel();
    finish_with_reply();
    return;
  }
  {
    // Queued replies go out first; the last write to finish ends the call.
    std::lock_guard lock(io_mutex_);
    if (write_in_flight_ || !queued_.empty()) {
      final_status_ = to_grpc_status(outcome.status());
      return;
    }
  }
  end_on_strand(to_grpc_status(outcome.status()));
}

void Call::end_on_strand(grpc::Status status) {
  time_limit_.cancel();
  call_.done.cancel();
  finish_once(status);
  close_io();
  // Only a suspended operation is cancelled: this runs on the strand, so it is not running now.
  if (op_running_) cancel_.emit(asio::cancellation_type::terminal);
}

}  // namespace quor::runtime::rpc
