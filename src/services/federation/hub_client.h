#pragma once
// The hub client of a member runtime: one long-lived task that runs hub sessions one after the
// other (connect, join, heartbeats, the invocation watch, leave) and waits between them, the
// initial backoff after a session that ended well, a growing backoff with jitter after one that
// failed. It does not follow the runtime's shutdown signal; `process_end` stops it when the
// process is about to exit, without leaving the federation.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/sync/shutdown_token.h"
#include "services/common/operation.h"
#include "services/hub_link/hub_settings.h"

namespace quor::runtime {

struct RuntimeContext;

namespace federation {

struct ReconnectBackoff {
  std::uint64_t initial_ms = 0;
  std::uint64_t maximum_ms = 0;
  std::uint64_t current_ms = 0;
};

// From the configured initial and maximum backoff: the initial at least 1000 ms, the maximum at
// least the initial; the current starts at the initial.
ReconnectBackoff reconnect_backoff(std::int64_t initial_ms, std::int64_t maximum_ms);

// The wait after a failed session, for a jitter drawn from 0..=max(current / 5, 1); moves the
// current backoff on (doubling, up to the maximum).
std::uint64_t failure_delay_ms(ReconnectBackoff& backoff, std::uint64_t jitter_ms);

// The join answer's interval, bounded to 1000..=120000 ms.
std::int64_t heartbeat_interval_ms(std::int32_t answered_ms);

// Runs sessions until `process_end` is cancelled.
asio::awaitable<void> hub_client_task(RuntimeContext ctx, hub_link::HubClientSettings settings,
                                      sync::ShutdownToken process_end);

}  // namespace federation
}  // namespace quor::runtime
