/*
 * Builds the Health reply from shared runtime state. health_reply counts nodes and notes any
 * quarantined one, then derives the overall status and four component states. handle_health only
 * supplies the current monotonic time. Because now is a parameter, the result depends only on
 * state and the time passed in.
 */
#include "services/observe/health.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "runtime/sync/broadcast.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

// A runtime without nodes is still starting up for this long; after it, it is degraded.
constexpr std::int64_t kStartupGraceMs = 30000;
// Node state code of a quarantined node.
constexpr std::int32_t kQuarantined = 5;

std::string invocation_component(const RuntimeState& state) {
  const std::size_t free = state.invocation->invoke_semaphore->available();
  // No free permits gives saturated, before any ratio is taken. Otherwise, under 10% free is
  // pressured: with 100 allowed, 9 free gives 0.09 (pressured) and 10 free gives 0.1 (healthy).
  // The max with 1 keeps a zero setting from dividing by zero.
  if (free == 0) return "saturated";
  const auto capacity = std::max<std::uint64_t>(state.config.max_concurrent_invokes, 1);
  const double ratio = static_cast<double>(free) / static_cast<double>(capacity);
  return ratio < 0.1 ? "pressured" : "healthy";
}

}  // namespace

v1::HealthResponse health_reply(const RuntimeContext& ctx,
                                std::chrono::steady_clock::time_point now) {
  const RuntimeState& state = *ctx.state;
  // Clamped at 0, so a now earlier than started_at reads as zero uptime rather than a negative
  // one.
  const std::int64_t uptime_ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started_at).count(), 0);
  const bool in_grace = uptime_ms < kStartupGraceMs;

  // Most calls find no nodes at all; only a runtime with nodes pays for a walk of every shard.
  std::size_t nodes = 0;
  bool any_quarantined = false;
  if (!state.control_plane->nodes.empty()) {
    state.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& record) {
      ++nodes;
      if (record.node.state() == kQuarantined) any_quarantined = true;
    });
  }

  v1::HealthResponse reply;
  // Any node means healthy, even during the grace period. With none, the status is initializing
  // for the first 30 s of uptime and degraded after that.
  reply.set_status(nodes > 0 ? "healthy" : (in_grace ? "initializing" : "degraded"));
  reply.set_uptime_ms(static_cast<std::uint64_t>(uptime_ms));
  reply.set_version(ctx.runtime_version);

  auto& components = *reply.mutable_components();
  // Degraded when there are no nodes after the grace period, or when any node is quarantined,
  // however many healthy ones exist.
  components["control_plane"] =
      (nodes == 0 && !in_grace) || any_quarantined ? "degraded" : "healthy";
  components["invocation"] = invocation_component(state);
  // Degraded only when sessions exist but nothing is receiving their events.
  components["stream"] =
      state.stream->stream_events_tx->receiver_count() == 0 && !state.stream->streams.empty()
          ? "degraded"
          : "healthy";
  // Storage is degraded when the WAL is enabled but no writer is present.
  components["storage"] = state.config.wal_enabled && !state.wal_writer ? "degraded" : "healthy";
  return reply;
}

asio::awaitable<Outcome<v1::HealthResponse>> handle_health(const RuntimeContext& ctx,
                                                           v1::HealthRequest, OperationContext&) {
  co_return health_reply(ctx, std::chrono::steady_clock::now());
}

}  // namespace quor::runtime::observe
