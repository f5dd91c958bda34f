#pragma once
// Announcing install changes on the capability event channel. Events are not kept anywhere
// else: a watcher sees only what is sent after it subscribed.

#include <string_view>

#include "services/capability/capability_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace capability {

// Where the lifecycle handlers log.
inline constexpr std::string_view kLifecycleLogTarget =
    "quor_runtime::services::capability::rpc_lifecycle";

// Gives `event` a new "cap_evt" id and `timestamp_unix_ms` (the caller's one clock reading for
// the call) and sends it. Nobody subscribed: the event is dropped with a debug line. Never fails.
void publish_capability_event(const RuntimeContext& ctx, CapabilityEvent event,
                              std::int64_t timestamp_unix_ms);

}  // namespace capability
}  // namespace quor::runtime
