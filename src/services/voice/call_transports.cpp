#include "services/voice/call_transports.h"

namespace quor::runtime::voice {

// The voice state keeps no transport sessions yet, so a call has none to close.
void end_call_transports(RuntimeState& /*st*/, std::string_view /*tenant_id*/,
                         std::string_view /*call_id*/,
                         std::optional<std::string_view> /*participant_id*/,
                         std::string_view /*reason*/, std::int64_t /*now_unix_ms*/) {}

}  // namespace quor::runtime::voice
