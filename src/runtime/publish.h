#pragma once
// Membership events and state changes: formed here, sent on the state's broadcast channels,
// counted and occasionally logged when nobody listens. Publication never fails its caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"

namespace quor::runtime {

void publish_membership_event(const RuntimeContext& ctx, std::string_view event_type,
                              std::string_view node_id, std::int32_t state,
                              std::int32_t trust_level, std::string_view reason,
                              std::string_view tenant_id, std::int64_t timestamp_unix_ms);

// Publishes each change in list order.
void publish_membership_events(const RuntimeContext& ctx, std::vector<MembershipChange> batch);

void publish_state_change(const RuntimeContext& ctx, std::string_view resource_type,
                          std::string_view change_type, std::string_view resource_id,
                          std::string_view summary, std::map<std::string, std::string> attributes);

// Counts a send that found no receiver and logs the first drop and every hundredth after it.
void note_broadcast_drop(std::atomic<std::uint64_t>& counter, std::string_view target,
                         std::string_view channel, std::string_view field_name,
                         std::string_view field_value);

}  // namespace quor::runtime
