// WatchCallEvents: the owner or an active participant follows one call's events.

#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/sequenced_watch.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// What the watch takes from the call when it opens.
struct OpenedCall {
  bool may_watch = false;
  bool ended = false;
  // Retained events after the client's sequence, oldest first; copied only for a permitted
  // watcher.
  std::vector<v1::CallEvent> replay;
};

}  // namespace

asio::awaitable<Status> handle_watch_call_events(const RuntimeContext& ctx,
                                                 v1::WatchCallEventsRequest req,
                                                 OperationContext& call,
                                                 ServerSink<v1::CallEvent>& sink) {
  const Opening opening = open_stream(ctx, envelope_of(req), call, Gate::tenant);
  if (!opening.ok()) co_return watch_permission_denied(std::string(kTextTenantScopeMismatch));
  std::shared_ptr<RuntimeState> st = ctx.state;
  const std::string& tenant = opening.tenant;
  const std::string call_id = trimmed(req.call_id());
  const std::string key = tenant_scoped_key(tenant, call_id);
  // The client sends the sequence as a signed number; it means the unsigned one.
  const auto from_sequence = static_cast<std::uint64_t>(req.from_sequence());
  const PrincipalResult caller = require_envelope_principal(opening.envelope, "watch_call_events");

  // Subscribed before the call is read, so nothing published after the copy is missed; the
  // sequence check below drops what arrives both ways.
  auto receiver = st->voice->call_events->subscribe();
  Owned<OpenedCall> found =
      with_owned_entry_read(st->voice->calls, key, tenant, call_tenant, [&](const VoiceCall& c) {
        OpenedCall opened;
        opened.may_watch = caller.ok() && owner_or_active_participant(c, caller.principal);
        opened.ended = c.state == kCallEnded;
        if (opened.may_watch) {
          for (const v1::CallEvent& event : c.event_history) {
            if (event.sequence() > from_sequence) opened.replay.push_back(event);
          }
        }
        return opened;
      });
  if (found.other_tenant())
    co_return watch_permission_denied(std::string(kTextTenantScopeMismatch));
  if (found.absent()) {
    if (call_owned_by_other_tenant(*st->voice, tenant, call_id)) {
      co_return watch_permission_denied(std::string(kTextTenantScopeMismatch));
    }
    co_return Status(StatusCode::NOT_FOUND, std::string(kTextCallNotFound));
  }
  if (!caller.ok()) co_return watch_permission_denied(caller.error->message());
  OpenedCall opened = std::move(*found.value);
  if (!opened.may_watch) {
    co_return watch_permission_denied(
        "call event watch requires call owner or participant principal scope");
  }

  auto matches = [&tenant, &call_id](const v1::CallEvent& event) {
    return event.tenant_id() == tenant && event.call_id() == call_id;
  };
  auto newest_sequence = [st, &key](std::uint64_t fallback) {
    return st->voice->calls.with_entry_read(
        key, [&](const VoiceCall* c) { return c != nullptr ? c->event_sequence : fallback; });
  };
  // An ended call gets its retained events only.
  co_return co_await replay_then_follow<v1::CallEvent>(
      std::move(receiver), call, sink, std::move(opened.replay), opened.ended, from_sequence,
      matches, newest_sequence, "voice call event stream lagged");
}

}  // namespace quor::runtime::voice
