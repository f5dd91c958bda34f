#pragma once
// The stream sessions, their bounded replay lists, and the two channels on which every frame a
// session sends and every event it records go out to followers.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "quor/v1/stream.pb.h"
#include "runtime/sync/sharded_map.h"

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

struct StreamSession {
  std::string tenant_id{};
  // The open body's target node; empty without a target.
  std::string node_id{};
  // One of the session states above.
  std::string state{};
  std::string function_name{};
  std::string resume_token{};
  // Frames sent to the client and events recorded, oldest first, each within the replay window.
  std::deque<v1::StreamFrame> sent_frames{};
  std::deque<StreamEvent> replay_events{};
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
