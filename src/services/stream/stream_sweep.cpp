// The stream sweeper: a session stays resumable for the retention after its last channel ended
// or its last frame, whichever came later, then leaves the map with its replay lists.

#include "services/stream/stream_sweep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/clock.h"
#include "runtime/heap_release.h"

namespace quor::runtime::stream {

namespace {

constexpr std::string_view kStreamSweepTarget = "quor_runtime::runtime::sweep";

bool stream_session_expired(const StreamSession& s, std::int64_t retention_ms, std::int64_t now) {
  if (s.live_channels > 0) return false;
  const std::int64_t last = std::max(s.updated_at_unix_ms, s.ended_at_unix_ms);
  return saturating_sub(now, last) >= retention_ms;
}

}  // namespace

std::size_t stream_sweep(StreamState& state, std::int64_t retention_ms, std::int64_t now) {
  std::vector<std::string> expired;
  state.streams.for_each_read([&](const std::string& id, const StreamSession& s) {
    if (stream_session_expired(s, retention_ms, now)) expired.push_back(id);
  });
  std::size_t removed = 0;
  for (const std::string& id : expired) {
    // Checked again under the entry: a client may have reopened the id since the scan. The
    // removed record is freed here, outside the shard's lock.
    const auto record = state.streams.erase_if(
        id, [&](const StreamSession& s) { return stream_session_expired(s, retention_ms, now); });
    if (!record) continue;
    ++removed;
    // Its followers end now, as a new call for the id would.
    record->removed.cancel();
  }
  if (removed > 0) {
    QUOR_LOG_DEBUG(kStreamSweepTarget, "stream sweeper: removed ended sessions",
                   {{"removed", std::to_string(removed)}});
  }
  return removed;
}

PeriodicTask stream_sweeper(const RuntimeContext& ctx) {
  return {retention_sweep_period_ms(ctx.state->config.stream_retention_ms),
          std::string(kStreamSweepTarget), "stream sweeper: shutdown requested",
          [ctx]() -> asio::awaitable<void> {
            const std::size_t removed =
                stream_sweep(*ctx.state->stream, ctx.state->config.stream_retention_ms,
                             ctx.clock->now_unix_ms());
            // The allocator is set up to keep freed frame buffers for the next transfer; the
            // replay lists of removed sessions are not coming back, so their pages are returned.
            if (removed > 0) request_heap_release();
            co_return;
          }};
}

}  // namespace quor::runtime::stream
