#pragma once
// Closing the transport sessions that belong to a call, or to one participant of a call, once
// the call or the participant is gone from it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quor::runtime {

struct RuntimeState;

namespace voice {

// Closes, with `reason`, every session of the tenant's call (only `participant_id`'s when given)
// that is neither closed nor failed. Cannot fail. The caller holds no call entry.
void end_call_transports(RuntimeState& st, std::string_view tenant_id, std::string_view call_id,
                         std::optional<std::string_view> participant_id, std::string_view reason,
                         std::int64_t now_unix_ms);

}  // namespace voice
}  // namespace quor::runtime
