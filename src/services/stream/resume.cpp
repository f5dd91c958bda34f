// ResumeStream: a client that lost its channel gets the frames it missed again and then follows
// the session's live frames. It changes nothing in the session.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/stream/follower.h"
#include "services/stream/stream.h"
#include "services/stream/stream_records.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::stream {

namespace {

// What the handler takes from the session under its entry.
struct Resumable {
  bool tenant_ok = false;
  bool token_ok = false;
  bool closed = false;
  sync::ShutdownToken removed;
  std::vector<v1::StreamFrame> frames;
};

}  // namespace

asio::awaitable<Status> handle_resume_stream(const RuntimeContext& ctx,
                                             v1::ResumeStreamRequest request,
                                             OperationContext& call,
                                             ServerSink<v1::StreamFrame>& sink) {
  StreamState& state = *ctx.state->stream;
  const v1::Envelope* envelope = envelope_of(request);
  const std::uint64_t after = request.last_received_sequence();
  // Subscribed before the session is read, so that nothing sent after the copy is missed; the
  // sequence rule drops what arrives both ways.
  auto receiver = state.stream_frames_tx->subscribe();
  auto found = state.streams.with_entry_read(
      request.session_id(), [&](const StreamSession* session) -> std::optional<Resumable> {
        if (session == nullptr) return std::nullopt;
        Resumable r;
        r.tenant_ok = ensure_tenant_scope(session->tenant_id, envelope) == nullptr;
        r.token_ok =
            !request.resume_token().empty() && request.resume_token() == session->resume_token;
        r.closed = session->state == kStreamClosed;
        r.removed = session->removed;
        if (!r.tenant_ok || !r.token_ok) return r;
        for (const v1::StreamFrame& frame : session->sent_frames) {
          if (frame.sequence() > after) r.frames.push_back(frame);
        }
        return r;
      });
  if (!found) co_return kStreamNotFound;
  if (!found->tenant_ok) {
    co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
  }
  if (!found->token_ok) co_return Status(StatusCode::PERMISSION_DENIED, "resume token mismatch");

  std::vector<v1::StreamFrame> replay = std::move(found->frames);
  const std::int32_t wanted = request.requested_replay_frames();
  if (wanted > 0 && replay.size() > static_cast<std::size_t>(wanted)) {
    replay.erase(replay.begin(), replay.end() - wanted);
  }
  auto following = follow_session<v1::StreamFrame>(
      std::move(replay), found->closed, std::move(receiver), request.session_id(), after,
      &ends_stream, std::move(found->removed), call, sink);
  co_return co_await std::move(following);
}

}  // namespace quor::runtime::stream
