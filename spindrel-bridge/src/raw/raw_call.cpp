#include "raw/raw_call.h"

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <mutex>

#include "infra/status_text.h"
#include "wire/byte_buffers.h"

namespace quor::bridge::raw {
namespace {

enum class ReplyMode { single, collect, pump };

// The pump's side of the item channel once the call has ended: hands over the last failure,
// waiting for room as long as the host keeps the channel, then closes it.
class PumpTail : public std::enable_shared_from_this<PumpTail> {
 public:
  PumpTail(std::shared_ptr<ItemChannel> items, std::optional<StreamItem> last)
      : items_(std::move(items)), last_(std::move(last)) {}

  void run() {
    if (last_) {
      auto result = items_->offer(*last_, [self = shared_from_this()] { self->run(); });
      if (result == ItemChannel::OfferResult::full) return;
      last_.reset();
    }
    items_->close();
  }

 private:
  std::shared_ptr<ItemChannel> items_;
  std::optional<StreamItem> last_;
};

// Set when a reactor is destroyed, that is once its ClientContext (which holds a reference to
// the session's channel) is gone. Whoever ends a call waits for it, so that the channel's last
// reference is never let go on one of gRPC's callback threads: when that is the process's last
// user of those threads, gRPC joins the running thread with itself and aborts the host.
class ReleaseSignal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

struct ReleaseNotifier {
  std::shared_ptr<ReleaseSignal> signal = std::make_shared<ReleaseSignal>();
  ~ReleaseNotifier() { signal->set(); }
};

constexpr std::chrono::seconds kReleaseWait{5};

// One call of any shape. gRPC runs the reactions; the host thread only waits. Work decided
// under the lock that calls back into gRPC is collected in After and done once it is released.
class Reactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                      public std::enable_shared_from_this<Reactor> {
 public:
  Reactor(CallPlan plan, ReplyMode mode, std::uint64_t max_replies,
          std::shared_ptr<ItemChannel> items,
          std::function<std::string(const CallStatus&)> failure_text)
      : plan_(std::move(plan)),
        mode_(mode),
        max_replies_(max_replies),
        items_(std::move(items)),
        failure_text_(std::move(failure_text)) {}

  void start(const std::shared_ptr<grpc::Channel>& channel) {
    for (const auto& [key, value] : plan_.headers) context_.AddMetadata(key, value);
    self_ = shared_from_this();
    // A request side known in full goes out as one batch: headers with the first message, the
    // half-close with the last. An open queue must not cork: the headers would wait for an item.
    if (!plan_.request_queue && !plan_.requests.empty()) context_.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, plan_.path, grpc::StubOptions(), this);
    // Writes may start from the request queue's callbacks, outside any reaction.
    AddHold();
    After after;
    {
      std::lock_guard lock(mutex_);
      write_hold_ = true;
      arm_locked(plan_.first_window, plan_.first_window_text, after);
    }
    apply(after);
    StartRead(&read_buffer_);
    StartCall();
    pump_writes();
  }

  std::shared_ptr<ReleaseSignal> release_signal() const { return release_.signal; }

  void wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
  }

  void wait_done_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return finished_; });
  }

  // True when the call opened (or ended well before its headers); false with `failure` set.
  bool wait_opened(std::optional<CallStatus>& failure) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ || finished_; });
    if (opened_ || !final_) return true;
    failure = final_;
    return false;
  }

  Collected collected() {
    std::lock_guard lock(mutex_);
    Collected out;
    out.failure = final_;
    if (!final_) {
      out.replies = std::move(replies_);
      out.truncated = truncated_;
    }
    return out;
  }

  void abort() {
    After after;
    {
      std::lock_guard lock(mutex_);
      if (aborted_) return;
      aborted_ = true;
      after.cancel = !finished_;
      stop_writes_locked(after);
      if (paused_) {
        paused_ = false;
        parked_.reset();
        ++after.remove_holds;
      }
      disarm_locked(after);
    }
    apply(after);
    if (items_) items_->close();
  }

 private:
  struct After {
    std::unique_ptr<grpc::Alarm> retired_alarm;
    bool start_read = false;
    bool cancel = false;
    int remove_holds = 0;
    bool close_request_queue = false;
  };

  void apply(After& after) {
    after.retired_alarm.reset();
    if (after.start_read) StartRead(&read_buffer_);
    if (after.cancel) context_.TryCancel();
    if (after.close_request_queue && plan_.request_queue) plan_.request_queue->close();
    for (int i = 0; i < after.remove_holds; ++i) RemoveHold();
  }

  void arm_locked(const TimeLimit& limit, const std::string& text, After& after) {
    disarm_locked(after);
    window_text_ = text;
    if (!limit) return;
    alarm_ = std::make_unique<grpc::Alarm>();
    alarm_->Set(std::chrono::system_clock::now() + *limit,
                [weak = weak_from_this(), generation = window_generation_](bool fired) {
                  if (!fired) return;
                  if (auto self = weak.lock()) self->window_expired(generation);
                });
  }

  void disarm_locked(After& after) {
    ++window_generation_;
    if (alarm_) after.retired_alarm = std::move(alarm_);
  }

  void window_expired(std::uint64_t generation) {
    After after;
    {
      std::lock_guard lock(mutex_);
      if (generation != window_generation_ || finished_ || timed_out_ || aborted_) return;
      timed_out_ = window_text_;
      after.cancel = true;
      stop_writes_locked(after);
    }
    apply(after);
  }

  void stop_writes_locked(After& after) {
    stop_writes_ = true;
    if (!write_in_flight_ && write_hold_) {
      write_hold_ = false;
      ++after.remove_holds;
    }
  }

  void pump_writes() {
    enum class Next { nothing, write, write_last, writes_done } next = Next::nothing;
    After after;
    {
      std::lock_guard lock(mutex_);
      if (write_in_flight_ || !write_hold_) return;
      if (stop_writes_) {
        write_hold_ = false;
        ++after.remove_holds;
      } else if (next_request_ < plan_.requests.size()) {
        write_buffer_ = wire::bytes_buffer(plan_.requests[next_request_++]);
        last_written_ = next_request_ == plan_.requests.size() && !plan_.request_queue;
        next = last_written_ ? Next::write_last : Next::write;
      } else if (!plan_.request_queue) {
        next = Next::writes_done;
      } else {
        std::optional<std::string> queued;
        auto polled = plan_.request_queue->poll(queued, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->pump_writes();
        });
        if (polled == BoundedChannel<std::string>::PollResult::item) {
          write_buffer_ = wire::bytes_buffer(*queued);
          next = Next::write;
        } else if (polled == BoundedChannel<std::string>::PollResult::ended) {
          next = Next::writes_done;
        }
      }
      write_in_flight_ = next != Next::nothing;
    }
    apply(after);
    if (next == Next::write) StartWrite(&write_buffer_);
    if (next == Next::write_last) StartWriteLast(&write_buffer_, grpc::WriteOptions());
    if (next == Next::writes_done) StartWritesDone();
  }

  void write_finished(bool ok) {
    After after;
    {
      std::lock_guard lock(mutex_);
      write_in_flight_ = false;
      // After the last message the request side is closed: nothing more to write.
      if (!ok || last_written_) stop_writes_ = true;
    }
    apply(after);
    pump_writes();
  }

  void OnWriteDone(bool ok) override { write_finished(ok); }

  void OnWritesDoneDone(bool /*ok*/) override {
    {
      std::lock_guard lock(mutex_);
      stop_writes_ = true;  // the request side is closed: nothing more to write
    }
    write_finished(true);
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;
    After after;
    {
      std::lock_guard lock(mutex_);
      mark_opened_locked(after);
    }
    apply(after);
  }

  void mark_opened_locked(After& after) {
    if (opened_) return;
    opened_ = true;
    if (!plan_.reply_window_text.empty()) {
      arm_locked(plan_.reply_window, plan_.reply_window_text, after);
    }
    changed_.notify_all();
  }

  std::function<void()> resume_callback() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->resume();
    };
  }

  void OnReadDone(bool ok) override {
    After after;
    {
      std::lock_guard lock(mutex_);
      if (!ok) {
        disarm_locked(after);
        stop_writes_locked(after);
      } else {
        std::string bytes = wire::buffer_bytes(read_buffer_);
        mark_opened_locked(after);
        take_reply_locked(std::move(bytes), after);
      }
    }
    apply(after);
  }

  void take_reply_locked(std::string bytes, After& after) {
    if (plan_.reshape_reply) {
      if (auto refused = plan_.reshape_reply(bytes)) {
        refused_ = CallStatus{grpc::StatusCode::INTERNAL, std::move(*refused), "", {}};
        disarm_locked(after);
        after.cancel = true;
        stop_writes_locked(after);
        return;
      }
    }
    switch (mode_) {
      case ReplyMode::single:
        if (replies_.empty()) replies_.push_back(std::move(bytes));
        after.start_read = true;
        return;
      case ReplyMode::collect:
        if (replies_.size() < max_replies_) {
          replies_.push_back(std::move(bytes));
          arm_locked(plan_.reply_window, plan_.reply_window_text, after);
          after.start_read = true;
        } else {
          truncated_ = true;
          disarm_locked(after);
          after.cancel = true;
          stop_writes_locked(after);
        }
        return;
      case ReplyMode::pump: {
        disarm_locked(after);
        if (aborted_) return;
        StreamItem item = StreamChunk{std::move(bytes)};
        auto offered = items_->offer(item, resume_callback());
        if (offered == ItemChannel::OfferResult::sent) {
          arm_locked(plan_.reply_window, plan_.reply_window_text, after);
          after.start_read = true;
        } else if (offered == ItemChannel::OfferResult::full) {
          // Back-pressure: no read until the host takes an item; the hold keeps the call
          // from finishing before the parked reply and the rest are read.
          parked_ = std::move(item);
          paused_ = true;
          AddHold();
        } else {
          after.cancel = true;
          stop_writes_locked(after);
        }
        return;
      }
    }
  }

  void resume() {
    After after;
    {
      std::lock_guard lock(mutex_);
      if (!paused_) return;
      auto offered = items_->offer(*parked_, resume_callback());
      if (offered == ItemChannel::OfferResult::full) return;
      paused_ = false;
      parked_.reset();
      ++after.remove_holds;
      if (offered == ItemChannel::OfferResult::sent) {
        arm_locked(plan_.reply_window, plan_.reply_window_text, after);
        after.start_read = true;
      } else {
        after.cancel = true;
        stop_writes_locked(after);
      }
    }
    apply(after);
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<Reactor> keep = std::move(self_);
    After after;
    std::optional<StreamItem> last;
    bool was_opened = false;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      disarm_locked(after);
      if (timed_out_) {
        final_ = CallStatus{grpc::StatusCode::DEADLINE_EXCEEDED, *timed_out_, "", {}};
      } else if (refused_) {
        final_ = std::move(refused_);
      } else if (truncated_ || aborted_) {
        final_.reset();
      } else if (!status.ok()) {
        CallStatus failed{status.error_code(), status.error_message(), status.error_details(), {}};
        for (const auto& [key, value] : context_.GetServerTrailingMetadata()) {
          failed.metadata.emplace_back(std::string(key.data(), key.size()),
                                       std::string(value.data(), value.size()));
        }
        final_ = std::move(failed);
      } else if (mode_ == ReplyMode::single && replies_.empty()) {
        final_ = CallStatus{grpc::StatusCode::INTERNAL, "Missing response message.", "", {}};
      }
      was_opened = opened_;
      if (mode_ == ReplyMode::pump && opened_ && !aborted_) {
        if (timed_out_) {
          last = StreamFailure{*timed_out_};
        } else if (final_) {
          last = StreamFailure{failure_text_(*final_)};
        }
      }
      changed_.notify_all();
    }
    after.close_request_queue = true;
    apply(after);
    if (mode_ == ReplyMode::pump) {
      std::make_shared<PumpTail>(items_, was_opened ? std::move(last) : std::nullopt)->run();
    }
  }

  ReleaseNotifier release_;  // first member: told last, after the ClientContext is gone
  CallPlan plan_;  // before the context: the plan's ticket is let go once the context is gone
  const ReplyMode mode_;
  const std::uint64_t max_replies_;
  std::shared_ptr<ItemChannel> items_;
  std::function<std::string(const CallStatus&)> failure_text_;
  grpc::ClientContext context_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::shared_ptr<Reactor> self_;  // the reactor owns itself until OnDone

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<grpc::Alarm> alarm_;
  std::uint64_t window_generation_ = 0;
  std::string window_text_;
  std::optional<std::string> timed_out_;
  std::optional<CallStatus> refused_;  // a reply `reshape_reply` refused
  bool opened_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool truncated_ = false;
  std::optional<CallStatus> final_;
  std::vector<std::string> replies_;
  bool paused_ = false;
  std::optional<StreamItem> parked_;
  bool write_hold_ = false;
  bool write_in_flight_ = false;
  bool stop_writes_ = false;
  bool last_written_ = false;  // the write in flight, or done, closes the request side
  std::size_t next_request_ = 0;
};

}  // namespace

std::string CallStatus::text() const {
  return sdk::render_status(code, message, details, metadata);
}

TimeLimit time_limit_from_ms(std::uint64_t ms) {
  // Beyond what a system-clock deadline can hold, the limit is no limit.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::time_point::max() - std::chrono::system_clock::now());
  if (ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Collected run_collecting_call(const std::shared_ptr<grpc::Channel>& channel, CallPlan plan,
                              bool single, std::uint64_t max_replies) {
  auto reactor =
      std::make_shared<Reactor>(std::move(plan), single ? ReplyMode::single : ReplyMode::collect,
                                max_replies, nullptr, nullptr);
  reactor->start(channel);
  reactor->wait_done();
  Collected out = reactor->collected();
  const auto released = reactor->release_signal();
  reactor.reset();
  released->wait_for(kReleaseWait);
  return out;
}

OpenedPump open_pumped_call(const std::shared_ptr<grpc::Channel>& channel, CallPlan plan,
                            std::shared_ptr<ItemChannel> items,
                            std::function<std::string(const CallStatus&)> failure_text) {
  std::shared_ptr<SessionCalls::Ticket> ticket = plan.ticket;
  auto reactor = std::make_shared<Reactor>(std::move(plan), ReplyMode::pump, 0, items,
                                           std::move(failure_text));
  reactor->start(channel);
  if (ticket) {
    // A close of the session, also one already under way, ends the call as its removal would.
    ticket->on_stop([weak = std::weak_ptr<Reactor>(reactor), items] {
      if (auto self = weak.lock()) self->abort();
      items->close();
    });
    ticket.reset();
  }
  OpenedPump out;
  const auto released = reactor->release_signal();
  if (!reactor->wait_opened(out.failure)) {
    reactor.reset();
    released->wait_for(kReleaseWait);
    return out;
  }
  // The channel is closed even when the reactor is gone, which frees a last failure that still
  // waits there for room.
  out.abort = [weak = std::weak_ptr<Reactor>(reactor), items] {
    if (auto self = weak.lock()) self->abort();
    items->close();
  };
  out.wait_finished = [weak = std::weak_ptr<Reactor>(reactor), released] {
    if (auto self = weak.lock()) self->wait_done_for(std::chrono::seconds(5));
    released->wait_for(kReleaseWait);
  };
  return out;
}

}  // namespace quor::bridge::raw
