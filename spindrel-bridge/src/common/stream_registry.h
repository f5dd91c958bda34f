#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/bounded_channel.h"
#include "common/expected.h"
#include "common/poison_mutex.h"
#include "common/session_runtime.h"

namespace quor::bridge {

using StreamHandle = std::uint64_t;
using SessionHandle = std::uint64_t;

// One item a stream's pump hands to readers: the bytes of a reply message, or a failure text
// that ends the stream. The stream's normal end is the pump closing the channel.
struct StreamChunk {
  std::string bytes;
};
struct StreamFailure {
  std::string text;
};
using StreamItem = std::variant<StreamChunk, StreamFailure>;

using ItemChannel = BoundedChannel<StreamItem>;
using RequestSender = std::shared_ptr<ChannelSender<std::string>>;

// One open stream. The entry owns what it uses (the runtime and gate are shared with the
// session), so it stays valid after its session is closed.
struct StreamEntry {
  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<PoisonMutex> gate;
  std::function<void()> abort_pump;  // stops the pump task; called once on removal
  // Waits, for a bounded time, until the stream's call has finished after an abort: a session's
  // channel must outlive the calls made on it.
  std::function<void()> wait_pump_finished;
  SessionHandle session_handle = 0;

  PoisonMutex receiver_lock;
  std::shared_ptr<ItemChannel> receiver;

  PoisonMutex request_sender_lock;
  std::optional<RequestSender> request_sender;  // bidirectional streams only

  std::uint64_t max_request_chunks = 0;
  std::atomic<std::uint64_t> remaining_request_chunks{0};
  std::uint64_t send_timeout_ms = 30000;
  std::atomic<bool> done{false};
};

// Registers the entry under the next stream handle, unless `session_closed` (its session's
// mark, set before the session's streams are swept) is found set under the registry lock: then
// nothing is filed and nullopt comes back. A broken registry lock is a fault.
std::optional<StreamHandle> register_stream(std::shared_ptr<StreamEntry> entry,
                                            const std::atomic<bool>& session_closed);

// A registry slot held for a stream of one session while its call is being opened, so that the
// per-session limit is taken before any call exists. An unfilled slot is released when the
// reservation goes away.
class StreamReservation {
 public:
  StreamReservation(StreamReservation&& other) noexcept;
  StreamReservation& operator=(StreamReservation&&) = delete;
  StreamReservation(const StreamReservation&) = delete;
  ~StreamReservation();

  StreamHandle handle() const { return handle_; }
  // Files the opened stream under the reserved handle. False when its session was closed (its
  // slot withdrawn, or `session_closed` set) while the call was opening: the entry is then not
  // filed, the slot is given back and the caller stops its call.
  bool fill(std::shared_ptr<StreamEntry> entry, const std::atomic<bool>& session_closed);

 private:
  friend Expected<std::optional<StreamReservation>> reserve_stream_slot(SessionHandle, std::size_t);
  explicit StreamReservation(StreamHandle handle) : handle_(handle) {}
  StreamHandle handle_ = 0;
  bool settled_ = false;
};

// Reserves the next stream handle for `session_handle` unless it already owns `limit` streams
// (open or being opened); the count and the reservation happen under one holding of the lock.
// Gives nullopt at the limit.
Expected<std::optional<StreamReservation>> reserve_stream_slot(SessionHandle session_handle,
                                                               std::size_t limit);

Expected<std::shared_ptr<StreamEntry>> stream_for_handle(StreamHandle handle);
Expected<bool> remove_stream(StreamHandle handle);

Expected<std::optional<RequestSender>> clone_stream_sender(StreamEntry& entry);
Expected<bool> take_stream_sender(StreamEntry& entry);

// Removes every stream of a closed session; skipped silently when the registry lock is broken.
void close_session_streams(SessionHandle session_handle);

}  // namespace quor::bridge
