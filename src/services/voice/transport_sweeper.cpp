#include "services/voice/transport_sweeper.h"

#include "runtime/clock.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"

namespace quor::runtime::voice {

void transport_sweep(const RuntimeState& st, std::int64_t now) {
  VoiceState& voice = *st.voice;
  voice.transports.for_each_write([&](const std::string&, TransportSession& session) {
    expire_transport_lease(st, session, now);
  });
  voice.transports.remove_where([&](const std::string&, const TransportSession& session) {
    if (!is_terminal(session)) return false;
    const std::int64_t ended =
        session.ended_at_unix_ms >= 1 ? session.ended_at_unix_ms : session.updated_at_unix_ms;
    return saturating_sub(now, ended) >= kEndedTransportRetentionMs;
  });
}

PeriodicTask transport_sweeper(const RuntimeContext& ctx) {
  return {60000, "quor_runtime::services::voice", "voice transport sweeper: shutdown requested",
          [ctx]() -> asio::awaitable<void> {
            transport_sweep(*ctx.state, ctx.clock->now_unix_ms());
            co_return;
          }};
}

}  // namespace quor::runtime::voice
