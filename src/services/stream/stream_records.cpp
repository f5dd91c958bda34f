/*
 * Helpers shared by the channel loop and the control methods. They turn a client's OPEN body into
 * bounded settings, pick ids, and build frames, events and status views. record_event is the only
 * helper here that touches shared state: it appends an event to the session's replay list under
 * its entry, then broadcasts a copy to watchers once the entry is released. The other helpers only
 * build values and change nothing shared.
 */
#include "services/stream/stream_records.h"

#include <algorithm>
#include <utility>

#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"

namespace quor::runtime::stream {

// A configured 0 becomes 1, so no window is ever 0; for example, 500 stays 500.
std::uint64_t replay_window_limit(std::uint64_t configured) {
  return std::max<std::uint64_t>(configured, 1);
}

OpenSettings open_settings(const v1::StreamOpenBody& body, std::uint64_t limit) {
  OpenSettings settings;
  // A zero or negative request keeps the default; a larger request is cut to kMaxFrameSizeCap.
  if (body.max_frame_size() > 0) {
    settings.max_frame_size = std::min(body.max_frame_size(), kMaxFrameSizeCap);
  }
  // Negative initial credits count as 0. A session that starts with none is flow-controlled, and
  // its first DATA frame is refused until credit arrives.
  settings.credits = std::max(body.initial_credits(), 0);
  settings.state = body.initial_credits() > 0 ? kStreamOpen : kStreamFlowControlled;
  const std::int32_t requested = body.max_replay_window_frames();
  // The client can only shrink the window. With limit 100: requested 20 gives 20, requested 500
  // gives 100, and 0 or a negative value gives 100.
  settings.replay_window =
      requested > 0 ? std::min(static_cast<std::uint64_t>(requested), limit) : limit;
  // A client-supplied token is kept as given; otherwise a fresh prefixed id is made.
  settings.resume_token =
      body.resume_token().empty() ? new_prefixed_id("resume") : body.resume_token();
  return settings;
}

std::string session_id_from(const v1::StreamFrame& first) {
  // An empty id on the first frame gets a fresh one, which the channel keeps for all its later
  // frames.
  return first.session_id().empty() ? new_prefixed_id("stream") : first.session_id();
}

bool ends_stream(const v1::StreamFrame& frame) {
  if (frame.type() == v1::StreamFrameKind::DONE) return true;
  if (frame.type() != v1::StreamFrameKind::ERROR) return false;
  // An ERROR frame without a body counts as terminal, in step with error_event, which marks a
  // bodiless error as terminal too.
  return !frame.has_error_body() || frame.error_body().terminal();
}

v1::StreamFrame make_frame(v1::StreamFrameKind kind, std::uint64_t sequence) {
  v1::StreamFrame frame;
  frame.set_type(kind);
  frame.set_sequence(sequence);
  return frame;
}

v1::StreamFrame error_frame(std::string_view code, std::string message, bool retryable,
                            bool terminal) {
  // Sequence 0 here; the channel loop stamps the answered frame's sequence on the reply
  // afterwards.
  v1::StreamFrame frame = make_frame(v1::StreamFrameKind::ERROR, 0);
  v1::StreamErrorBody& body = *frame.mutable_error_body();
  body.set_error_code(std::string(code));
  body.set_error_message(std::move(message));
  body.set_retryable(retryable);
  body.set_terminal(terminal);
  return frame;
}

StreamEvent error_event(const v1::StreamFrame& frame, std::int64_t now) {
  StreamEvent event;
  event.set_session_id(frame.session_id());
  event.set_sequence(frame.sequence());
  event.set_event_type("error");
  event.set_content_type("text/plain");
  if (frame.has_error_body()) {
    event.set_error_code(frame.error_body().error_code());
    event.set_error_message(frame.error_body().error_message());
    event.set_terminal(frame.error_body().terminal());
  } else {
    event.set_error_code("QUOR_STREAM_ERROR");
    event.set_error_message("stream error");
    event.set_terminal(true);
  }
  event.set_timestamp_unix_ms(now);
  return event;
}

StreamEvent done_event(std::uint64_t sequence,
                       const google::protobuf::Map<std::string, std::string>& summary,
                       std::int64_t now) {
  StreamEvent event;
  event.set_sequence(sequence);
  event.set_event_type("done");
  event.set_content_type("application/json");
  *event.mutable_metadata() = summary;
  event.set_terminal(true);
  event.set_timestamp_unix_ms(now);
  return event;
}

void record_event(StreamState& state, const std::string& session_id, StreamEvent event,
                  std::uint64_t window) {
  event.set_session_id(session_id);
  // The event moves into the list; a copy is made only for watchers. They are counted after the
  // append, so one that subscribes later finds the event in the list instead.
  bool watched = true;
  state.streams.with_entry(session_id, [&](StreamSession* session) {
    if (session == nullptr) return;
    // Only ever raised, so an event recorded later with an older sequence does not lower it.
    session->published_through_sequence =
        std::max(session->published_through_sequence, event.sequence());
    session->replay_events.append(std::move(event), window);
    watched = state.stream_events_tx->receiver_count() > 0;
    // The copy comes from the list's last element, because event itself was moved into the list.
    if (watched) event = session->replay_events.back();
  });
  // Receivers are counted again after release, so the copy is not sent when every watcher has gone
  // in the meantime.
  if (watched && state.stream_events_tx->receiver_count() > 0) {
    state.stream_events_tx->send(std::move(event));
  }
}

v1::StreamStatusView session_view(const std::string& session_id, const StreamSession& session) {
  v1::StreamStatusView view;
  view.set_session_id(session_id);
  view.set_state(session.state);
  view.set_node_id(session.node_id);
  view.set_function_name(session.function_name);
  view.set_available_credits(session.credits);
  view.set_frames_sent(session.frames_sent);
  view.set_frames_received(session.frames_received);
  view.set_bytes_sent(session.bytes_sent);
  view.set_bytes_received(session.bytes_received);
  view.set_created_at_unix_ms(session.created_at_unix_ms);
  view.set_updated_at_unix_ms(session.updated_at_unix_ms);
  view.set_acked_through_sequence(session.acked_through_sequence);
  // The count of frames kept for ResumeStream replay, narrowed to int32.
  view.set_replay_buffer_frames(static_cast<std::int32_t>(session.sent_frames.size()));
  view.set_resume_token(session.resume_token);
  return view;
}

}  // namespace quor::runtime::stream
