/*
 * Stamps a capability event with a fresh id and the caller's timestamp, then broadcasts it on the
 * capability state's event channel.
 */
#include "services/capability/capability_events.h"

#include <utility>

#include "quor/console_logger.h"
#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

void publish_capability_event(const RuntimeContext& ctx, CapabilityEvent event,
                              std::int64_t timestamp_unix_ms) {
  event.event_id = new_prefixed_id("cap_evt");
  event.timestamp_unix_ms = timestamp_unix_ms;
  // A return of 0 means no receiver took the event; that only costs a debug line and is not an
  // error.
  if (ctx.state->capability->events->send(std::move(event)) == 0) {
    QUOR_LOG_DEBUG(kLifecycleLogTarget,
                   "capability event broadcast dropped (no subscribers): channel closed");
  }
}

}  // namespace quor::runtime::capability
