#pragma once
// The stream sessions, their bounded replay lists, and the two channels on which every frame a
// session sends and every event it records go out to followers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "quor/v1/stream.pb.h"
#include "runtime/sync/sharded_map.h"
#include "runtime/sync/shutdown_token.h"

namespace quor::runtime {

namespace sync {
template <typename T>
class Broadcast;
}  // namespace sync

// A stream event is recorded, published and watched in its wire form.
using StreamEvent = v1::WatchStreamEventsResponse;

// Session states.
inline constexpr std::string_view kStreamOpen = "open";
inline constexpr std::string_view kStreamFlowControlled = "flow_controlled";
inline constexpr std::string_view kStreamClosing = "closing";
inline constexpr std::string_view kStreamClosed = "closed";

// Frame payload one replay list may hold: 512 frames of 128 KiB. Larger frames keep fewer, so a
// session's memory does not grow with the frame size it asks for.
inline constexpr std::size_t kReplayByteBudget = std::size_t{64} << 20;

// The payload bytes an item of a replay list is counted for.
inline std::size_t replay_payload_bytes(const v1::StreamFrame& frame) {
  return frame.has_data_body() ? frame.data_body().payload().size() : 0;
}
inline std::size_t replay_payload_bytes(const StreamEvent& event) { return event.payload().size(); }

// One of a session's replay lists, oldest first: at most a window of items and, beyond the newest
// item, at most kReplayByteBudget of payload.
template <typename T>
class ReplayList {
 public:
  // Makes room for one more item within `window` (none are kept when it is 0), appends `item`,
  // then drops the oldest items while the payload exceeds the budget, never the newest.
  void append(T item, std::uint64_t window) {
    if (window == 0) {
      clear();
    } else {
      while (items_.size() >= window) pop_oldest();
    }
    payload_bytes_ += replay_payload_bytes(item);
    items_.push_back(std::move(item));
    while (items_.size() > 1 && payload_bytes_ > kReplayByteBudget) pop_oldest();
  }

  void clear() {
    items_.clear();
    payload_bytes_ = 0;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::size_t payload_bytes() const { return payload_bytes_; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  void pop_oldest() {
    payload_bytes_ -= replay_payload_bytes(items_.front());
    items_.pop_front();
  }

  std::deque<T> items_;
  std::size_t payload_bytes_ = 0;
};

struct StreamSession {
  std::string tenant_id{};
  // The open body's target node; empty without a target.
  std::string node_id{};
  // One of the session states above.
  std::string state{};
  std::string function_name{};
  std::string resume_token{};
  // Frames sent to the client and events recorded, oldest first, each within the replay window.
  ReplayList<v1::StreamFrame> sent_frames{};
  ReplayList<StreamEvent> replay_events{};
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::uint64_t acked_through_sequence = 0;
  // DATA frames the client may still send.
  std::int32_t credits = 0;
  // Highest sequence of any frame or event published for the session, so that a closing
  // sequence can lie above everything a follower has already forwarded.
  std::uint64_t published_through_sequence = 0;
  // Channels serving the session right now (a reopened id may briefly have two), and when the
  // last of them ended: the retention sweep counts from then.
  std::uint32_t live_channels = 0;
  std::int64_t ended_at_unix_ms = 0;
  // Cancelled when the sweep removes the session, which sends no terminal item: its followers
  // end then instead of waiting for one. A reopen under the same id keeps it.
  sync::ShutdownToken removed{};
};

namespace stream {

inline constexpr std::size_t kStreamChannelCapacity = 8192;

struct StreamState {
  StreamState();
  ~StreamState();

  // Keyed by session id.
  sync::ShardedMap<std::string, StreamSession> streams;
  std::shared_ptr<sync::Broadcast<v1::StreamFrame>> stream_frames_tx;
  std::shared_ptr<sync::Broadcast<StreamEvent>> stream_events_tx;
};

}  // namespace stream
}  // namespace quor::runtime
