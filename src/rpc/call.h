#pragma once
// One call of a catalog method: the gRPC reactor that applies the frame rules, runs the method's
// operation as a coroutine on the runtime's io_context, and carries its replies back.
//
// Threads: until the operation starts, the request frames are read on gRPC's reaction threads.
// The operation always starts on the runtime pool, handed over through the server's launch
// queue: run inline, it would hold one of gRPC's few reaction threads, which carry every call's
// I/O. From then on the operation's progress and the end of the call live on the call's strand. The
// frames of a streaming call move without a thread hand-off: a reaction queues what it read and
// starts the next read or write itself, and the operation takes or queues frames without waiting
// while there are some or there is room. While the operation waits for a frame, its taker (if it
// set one) gets small frames on the reaction's thread, so a run of them wakes the operation once.
// That shared I/O state is guarded by one mutex. The gRPC operations decided under it start once it
// is released, under a second mutex that also covers the call's Finish, so that none can follow it.

#include <grpcpp/generic/async_generic_service.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/launch_queue.h"
#include "rpc/lazy_deque.h"
#include "rpc/method_row.h"
#include "runtime/sync/waiter.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::rpc {

// The largest frame an operation's taker is offered by default: a 64 KiB chunk, the size clients
// send most, with room for the fields around it (tags, lengths, an offset of up to ten bytes).
inline constexpr std::size_t kTakerFrameBytes = (64u << 10) + 64;

struct CallSettings {
  std::shared_ptr<const RuntimeContext> runtime;
  // The runtime pool's own executor type: a strand over a type-erased executor allocates on
  // every hand-off, which a unary call makes several of.
  asio::io_context::executor_type executor;
  // Bounds unary calls only; streaming calls run as long as their operation does.
  std::chrono::steady_clock::duration unary_time_limit = std::chrono::seconds(300);
  // Outbound messages queued per call before a streaming operation's write waits, bounded by
  // count and bytes. The bytes cover the time a waiting producer takes to be woken, so that bulk
  // replies keep the wire busy meanwhile (4 MiB is about 2 ms on loopback).
  std::size_t outbound_capacity = 256;
  std::size_t outbound_bytes = 4u << 20;
  // Inbound frames of a streaming call read ahead of its operation, bounded by count and bytes;
  // past either bound the call stops reading, and the client's writes wait.
  std::size_t inbound_frames = 256;
  std::size_t inbound_bytes = 8u << 20;
  // Larger frames never go to an operation's taker: decoding them would hold one of gRPC's
  // reaction threads, and their hand-off costs little beside their bytes.
  std::size_t taker_frame_bytes = kTakerFrameBytes;
};

class Call final : public grpc::ServerGenericBidiReactor,
                   public std::enable_shared_from_this<Call>,
                   private LaunchQueue::Item {
 public:
  // `row` must be implemented and outlive the call. `on_done` runs once gRPC is done with it.
  // `launches` must outlive the call's reading of its request.
  static std::shared_ptr<Call> start(const MethodRow& row, grpc::CallbackServerContext& context,
                                     const CallSettings& settings, LaunchQueue& launches,
                                     std::function<void(Call&)> on_done);

  // Ends the call now with `status` (the operation is cancelled, queued replies are dropped).
  // Safe from any thread; does nothing once the call has ended.
  void end(grpc::Status status);

  // Resets the call's HTTP/2 stream: for a call whose end cannot reach a client that stopped
  // reading (its status waits behind replies the client never takes). Safe from any thread;
  // does nothing once gRPC is done with the call.
  void break_off();

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  Call(const MethodRow& row, grpc::CallbackServerContext& context, const CallSettings& settings,
       LaunchQueue& launches, std::function<void(Call&)> on_done);

 private:
  class Sink;
  class Source;
  class Peer final : public CallPeer {
   public:
    explicit Peer(Call& call) : call_(call) {}
    std::string address() const override;
    std::string certificate_pem() const override;

   private:
    Call& call_;
  };
  struct PeerRecord {
    std::string address;
    std::string certificate_pem;
  };
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Frame = FrameSource::Frame;
  using WriteWaiter = sync::detail::Waiter<bool>;
  using ReadWaiter = sync::detail::Waiter<Frame>;

  struct PendingWrite {
    std::unique_ptr<WriteWaiter> waiter;
    MessageBuffer message;
  };

  bool single_request() const;
  bool streams_replies() const;
  void read_request_frame(bool ok);
  void launch();
  void launch_now() override;  // on the pool, from the launch queue
  asio::awaitable<void> run();
  asio::awaitable<Outcome<MessageBuffer>> invoke(Sink& sink, Source& source);
  void settle(Outcome<MessageBuffer> outcome);
  const PeerRecord& peer_locked();  // under context_mutex_

  // Strand only.
  void end_on_strand(grpc::Status status);
  void send_headers();
  void cancel_write(std::uint64_t id);
  void cancel_read(std::uint64_t id);

  // Any thread; each takes io_mutex_, start_mutex_ or both (start_mutex_ first).
  struct Woken;
  void complete(Woken& woken);
  bool finish_once(const grpc::Status& status);
  void finish_with_reply();
  void queue_write(std::uint64_t id, std::unique_ptr<WriteWaiter> waiter, MessageBuffer message);
  void want_frame(std::uint64_t id, std::unique_ptr<ReadWaiter> waiter);
  void set_taker(FrameSource::Taker* taker);
  void close_io();

  // Under io_mutex_.
  void start_write_locked(MessageBuffer message, Woken& woken);
  bool outbound_full_locked() const;
  void queue_outbound_locked(MessageBuffer message);
  MessageBuffer take_outbound_locked();  // the oldest; the queue is not empty
  void clear_outbound_locked();
  void admit_writers_locked(Woken& woken);
  void start_read_locked(Woken& woken);
  Frame take_frame_locked(Woken& woken);
  bool offer_taker_locked(MessageBuffer& message);
  void close_io_locked(Woken& woken);

  asio::awaitable<bool> write_message(MessageBuffer message);
  asio::awaitable<Frame> next_frame();

  const MethodRow& row_;
  grpc::CallbackServerContext& context_;
  CallSettings settings_;
  LaunchQueue& launches_;
  std::function<void(Call&)> on_done_;
  Strand strand_;
  OperationContext call_;
  std::shared_ptr<Call> self_;  // gRPC's hold on the call, released at OnDone
  // The server context is gRPC's and lives until OnDone returns. Recursive: gRPC may run
  // OnDone inline, inside the cancellation that break_off starts.
  std::recursive_mutex context_mutex_;
  bool context_gone_ = false;
  std::optional<PeerRecord> peer_;  // under context_mutex_
  std::atomic<bool> operation_over_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> next_waiter_id_{0};
  asio::cancellation_signal cancel_;
  asio::steady_timer time_limit_;
  bool op_running_ = false;  // strand
  Peer peer_view_;

  // Read phase of single-request calls (gRPC threads, one read at a time).
  std::unique_ptr<google::protobuf::Message> request_;
  std::unique_ptr<google::protobuf::Message> extra_request_;
  bool have_request_ = false;
  grpc::ByteBuffer read_buffer_;

  // Every Start* and Finish of a started call; never taken under io_mutex_.
  std::mutex start_mutex_;
  // The streaming I/O state below.
  std::mutex io_mutex_;

  // Inbound frames of streaming requests, oldest first, and their bytes.
  bool read_in_flight_ = false;
  LazyDeque<Frame> inbound_;
  std::size_t inbound_bytes_ = 0;
  // What every later read gets once the inbound side is over: End, or the status of the end.
  std::optional<Frame> read_terminal_;
  std::unique_ptr<ReadWaiter> read_waiter_;
  std::uint64_t read_waiter_id_ = 0;
  // Called under io_mutex_, and only while read_waiter_ is set: the operation is suspended then.
  FrameSource::Taker* taker_ = nullptr;

  // Outbound messages.
  bool headers_sent_ = false;
  bool write_in_flight_ = false;
  bool writes_closed_ = false;
  MessageBuffer writing_;
  LazyDeque<MessageBuffer> queued_;
  std::size_t queued_bytes_ = 0;
  std::map<std::uint64_t, PendingWrite> waiting_writes_;
  std::optional<grpc::Status> final_status_;
  MessageBuffer reply_;
};

}  // namespace quor::runtime::rpc
