#pragma once
// What every Stream method shares: the settings an OPEN frame asks for, the bounded replay lists
// of a session, the frames and events the service builds, and how a session is reported.

#include <cstdint>
#include <string>
#include <string_view>

#include "quor/v1/stream.pb.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::stream {

inline constexpr std::int32_t kDefaultMaxFrameSize = 262144;
inline constexpr std::int32_t kMaxFrameSizeCap = 2097152;

// The server's largest replay window: the configured limit, at least 1.
std::uint64_t replay_window_limit(std::uint64_t configured);

// What an open body asks for, within the server's limits.
struct OpenSettings {
  std::int32_t max_frame_size = kDefaultMaxFrameSize;
  // Never negative.
  std::int32_t credits = 0;
  std::string_view state = kStreamFlowControlled;
  std::uint64_t replay_window = 1;
  std::string resume_token;
};

// `limit` is the server's replay window limit (already at least 1).
OpenSettings open_settings(const v1::StreamOpenBody& body, std::uint64_t limit);

// The id a channel's first frame gives its session: its own, or a fresh one when it has none.
std::string session_id_from(const v1::StreamFrame& first);

// A frame after which its followers stop: DONE, or ERROR unless its error body says the error
// is not terminal.
bool ends_stream(const v1::StreamFrame& frame);

// An ERROR frame with an empty context.
v1::StreamFrame error_frame(std::string_view code, std::string message, bool retryable,
                            bool terminal);

// A frame of `kind` with the given sequence; its body is left to the caller.
v1::StreamFrame make_frame(v1::StreamFrameKind kind, std::uint64_t sequence);

// The "error" event for an ERROR frame's body, or for a frame without one.
StreamEvent error_event(const v1::StreamFrame& frame, std::int64_t now);
// The "done" event carrying `summary`.
StreamEvent done_event(std::uint64_t sequence,
                       const google::protobuf::Map<std::string, std::string>& summary,
                       std::int64_t now);

// Records `event` in the session's history (when the session is still there) and publishes it.
void record_event(StreamState& state, const std::string& session_id, StreamEvent event,
                  std::uint64_t window);

v1::StreamStatusView session_view(const std::string& session_id, const StreamSession& session);

}  // namespace quor::runtime::stream
