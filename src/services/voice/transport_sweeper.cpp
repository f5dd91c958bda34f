#include "services/voice/transport_sweeper.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "runtime/heap_release.h"
#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"

namespace quor::runtime::voice {

namespace {

constexpr std::string_view kVoiceSweepTarget = "quor_runtime::services::voice";

// The setting's floor, also for a configuration built without the loader.
std::int64_t effective_call_retention_ms(const RuntimeConfig& config) {
  return std::max<std::int64_t>(config.voice_call_retention_ms, 1000);
}

}  // namespace

std::size_t remove_ended_calls(VoiceState& voice, std::int64_t retention_ms, std::int64_t now) {
  auto expired = [&](const VoiceCall& call) {
    if (call.state != kCallEnded) return false;
    const std::int64_t ended = call.ended_at_unix_ms.value_or(call.updated_at_unix_ms);
    return saturating_sub(now, ended) >= retention_ms;
  };
  // Collected first and removed one by one: a removed call (up to its whole event history) is
  // freed after its shard is released, and no transport entry is held meanwhile, so the order
  // between the two maps is kept.
  std::vector<std::string> keys;
  voice.calls.for_each_read([&](const std::string& key, const VoiceCall& call) {
    if (expired(call)) keys.push_back(key);
  });
  std::size_t removed = 0;
  for (const std::string& key : keys) {
    if (voice.calls.erase_if(key, expired)) ++removed;
  }
  return removed;
}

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
  const std::size_t calls = remove_ended_calls(voice, effective_call_retention_ms(st.config), now);
  if (calls > 0) {
    QUOR_LOG_DEBUG(kVoiceSweepTarget, "voice transport sweeper: removed ended calls",
                   {{"removed", std::to_string(calls)}});
    // An ended call may hold its whole event history: without this the process stays at its
    // peak.
    request_heap_release();
  }
}

PeriodicTask transport_sweeper(const RuntimeContext& ctx) {
  return {retention_sweep_period_ms(ctx.state->config.voice_call_retention_ms),
          std::string(kVoiceSweepTarget), "voice transport sweeper: shutdown requested",
          [ctx]() -> asio::awaitable<void> {
            transport_sweep(*ctx.state, ctx.clock->now_unix_ms());
            co_return;
          }};
}

}  // namespace quor::runtime::voice
