// WatchTransportEvents: the participant who owns a transport session follows its events.

#include <optional>
#include <string>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/sequenced_watch.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "services/voice/voice_transport.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

Status tenant_scope_denied() {
  return watch_permission_denied(std::string(kTextTenantScopeMismatch));
}

// The status that ends a watch whose owner check failed.
Status owner_refusal(const v1::Error& error) {
  const std::string& code = error.code();
  if (code == kCodeCallNotFound || code == kCodeInvalidParticipant) {
    return Status(StatusCode::NOT_FOUND, error.message());
  }
  if (code == kCodeForbiddenTenantScope || code == kCodeForbiddenParticipantScope) {
    return watch_permission_denied(error.message());
  }
  // A departed participant or a missing principal says nothing more than a scope mismatch.
  return tenant_scope_denied();
}

// What the watch takes from the session when it opens.
struct OpenedTransport {
  std::string tenant_id;
  std::string call_id;
  std::string participant_id;
  bool terminal = false;
  // Retained events after the client's sequence, oldest first.
  std::vector<v1::VoiceTransportEvent> replay;
};

}  // namespace

asio::awaitable<Status> handle_watch_transport_events(const RuntimeContext& ctx,
                                                      v1::WatchTransportEventsRequest req,
                                                      OperationContext& call,
                                                      ServerSink<v1::VoiceTransportEvent>& sink) {
  const Opening opening = open_stream(ctx, envelope_of(req), call, Gate::tenant);
  if (!opening.ok()) co_return tenant_scope_denied();
  std::shared_ptr<RuntimeState> st = ctx.state;
  const std::string& tenant = opening.tenant;
  const std::string call_id = trimmed(req.call_id());
  const std::string session_id = trimmed(req.transport_session_id());
  const std::string key = tenant_scoped_key(tenant, session_id);
  // The client sends the sequence as a signed number; it means the unsigned one.
  const auto from_sequence = static_cast<std::uint64_t>(req.from_sequence());

  // Subscribed before the session is read, so nothing published after the copy is missed; the
  // sequence check below drops what arrives both ways.
  auto receiver = st->voice->transport_events->subscribe();
  std::optional<OpenedTransport> opened = st->voice->transports.with_entry_read(
      key, [&](const TransportSession* session) -> std::optional<OpenedTransport> {
        if (session == nullptr) return std::nullopt;
        OpenedTransport o{session->tenant_id,
                          session->call_id,
                          session->participant_id,
                          is_terminal(*session),
                          {}};
        o.replay.reserve(4);
        for (const v1::VoiceTransportEvent& event : session->event_history) {
          if (event.sequence() > from_sequence) o.replay.push_back(event);
        }
        return o;
      });
  if (!opened) {
    if (transport_owned_by_other_tenant(*st->voice, tenant, session_id)) {
      co_return tenant_scope_denied();
    }
    co_return Status(StatusCode::NOT_FOUND, std::string(kTextTransportNotFound));
  }
  if (opened->call_id != call_id) {
    co_return Status(StatusCode::NOT_FOUND, std::string(kTextTransportNotFound));
  }
  if (opened->tenant_id != tenant) co_return tenant_scope_denied();
  if (auto refused = require_call_participant(*st->voice, tenant_scoped_key(tenant, call_id),
                                              opened->participant_id, opening.envelope)) {
    co_return owner_refusal(*refused);
  }

  auto matches = [&tenant, &call_id, &session_id](const v1::VoiceTransportEvent& event) {
    return event.tenant_id() == tenant && event.call_id() == call_id &&
           event.transport_session_id() == session_id;
  };
  auto newest_sequence = [st, &key](std::uint64_t fallback) {
    return st->voice->transports.with_entry_read(key, [&](const TransportSession* session) {
      return session != nullptr ? session->event_sequence : fallback;
    });
  };
  // A closed or failed session gets its retained events only.
  co_return co_await replay_then_follow<v1::VoiceTransportEvent>(
      std::move(receiver), call, sink, std::move(opened->replay), opened->terminal, from_sequence,
      matches, newest_sequence, "voice transport event stream lagged");
}

}  // namespace quor::runtime::voice
