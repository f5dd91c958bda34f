// WatchStreamEvents: an observer of the session's tenant follows its recorded events, from a
// sequence of the kept history on, until a terminal event. It needs no resume token.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/stream/follower.h"
#include "services/stream/stream.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::stream {

namespace {

struct Watchable {
  bool tenant_ok = false;
  bool closed = false;
  sync::ShutdownToken removed;
  std::vector<StreamEvent> backlog;
};

bool is_terminal(const StreamEvent& event) { return event.terminal(); }

}  // namespace

asio::awaitable<Status> handle_watch_stream_events(const RuntimeContext& ctx,
                                                   v1::WatchStreamEventsRequest request,
                                                   OperationContext& call,
                                                   ServerSink<StreamEvent>& sink) {
  StreamState& state = *ctx.state->stream;
  const v1::Envelope* envelope = envelope_of(request);
  const std::uint64_t from = request.from_sequence();
  // Subscribed before the session is read, so that nothing recorded after the copy is missed;
  // the sequence rule drops what arrives both ways.
  auto receiver = state.stream_events_tx->subscribe();
  auto found = state.streams.with_entry_read(
      request.session_id(), [&](const StreamSession* session) -> std::optional<Watchable> {
        if (session == nullptr) return std::nullopt;
        Watchable w;
        w.tenant_ok = ensure_tenant_scope(session->tenant_id, envelope) == nullptr;
        w.closed = session->state == kStreamClosed;
        w.removed = session->removed;
        if (!w.tenant_ok || from == 0) return w;
        for (const StreamEvent& event : session->replay_events) {
          if (event.sequence() >= from) w.backlog.push_back(event);
        }
        return w;
      });
  if (!found) co_return kStreamNotFound;
  if (!found->tenant_ok) {
    co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
  }
  auto following = follow_session<StreamEvent>(
      std::move(found->backlog), found->closed, std::move(receiver), request.session_id(),
      from == 0 ? 0 : from - 1, &is_terminal, std::move(found->removed), call, sink);
  co_return co_await std::move(following);
}

}  // namespace quor::runtime::stream
