#include "services/voice/call_transports.h"

#include <string>
#include <vector>

#include "services/voice/transport_sessions.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

void end_call_transports(RuntimeState& st, std::string_view tenant_id, std::string_view call_id,
                         std::optional<std::string_view> participant_id, std::string_view reason,
                         std::int64_t now_unix_ms) {
  VoiceState& voice = *st.voice;
  // Collected under read guards first and closed one by one after: the walk never holds a
  // shard that a close would take for writing.
  std::vector<std::string> keys;
  voice.transports.for_each_read([&](const std::string& key, const TransportSession& session) {
    if (session.tenant_id == tenant_id && session.call_id == call_id &&
        (!participant_id || session.participant_id == *participant_id) && !is_terminal(session)) {
      keys.push_back(key);
    }
  });
  for (const std::string& key : keys) {
    // A session that ended or went meanwhile is left as it is.
    voice.transports.with_entry(key, [&](TransportSession* session) {
      if (session != nullptr) {
        terminate_transport_session(st, *session, false, reason, now_unix_ms);
      }
    });
  }
}

}  // namespace quor::runtime::voice
