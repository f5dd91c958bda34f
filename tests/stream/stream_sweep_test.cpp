// The retention sweep of ended sessions: when a session leaves the map, and that a channel
// still serving its session keeps it whatever the clock says.

#include "services/stream/stream_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/stream_fixture.h"

namespace quor::testing {
namespace {

using runtime::StreamSession;
namespace stream = runtime::stream;

// Retention in milliseconds, passed to every sweep; a session must have been quiet this long to be
// removed.
constexpr std::int64_t kRetention = 1000;

class StreamSweepTest : public StreamFixture, public ::testing::Test {
 protected:
  // Returns how many sessions the sweep removed from the map.
  std::size_t sweep(std::int64_t now) { return stream::stream_sweep(streams(), kRetention, now); }

  v1::GetStreamStatusResponse status(const std::string& id) {
    v1::GetStreamStatusRequest r = with_envelope(v1::GetStreamStatusRequest{}, "acme");
    r.set_session_id(id);
    return call_unary(ctx, runtime::stream::handle_get_stream_status, std::move(r));
  }
};

TEST_F(StreamSweepTest, AnEndedSessionLeavesOnceTheRetentionHasPassedSinceItsLastChange) {
  constexpr std::int64_t kNow = 5'000'000;
  // Retention counts from the later of updated_at and ended_at. Ended exactly 1000 ms ago is
  // removed, 999 ms ago is kept. A frame 999 ms ago keeps a session that ended 5000 ms ago. With
  // ended_at 0, updated_at alone decides. Any live channel keeps the session no matter its age.
  struct Case {
    const char* name;
    std::uint32_t live_channels;
    std::int64_t updated_at;
    std::int64_t ended_at;
    bool removed;
  } cases[] = {
      {"ended a retention ago", 0, kNow - 5000, kNow - kRetention, true},
      {"ended just inside the retention", 0, kNow - 5000, kNow - kRetention + 1, false},
      {"a later frame counts over the end", 0, kNow - kRetention + 1, kNow - 5000, false},
      {"never served by a channel", 0, kNow - kRetention, 0, true},
      {"a channel still serves it", 1, kNow - 1'000'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSession s{"acme", "", "closing"};
    s.live_channels = c.live_channels;
    s.updated_at_unix_ms = c.updated_at;
    s.ended_at_unix_ms = c.ended_at;
    s.replay_events.append(runtime::StreamEvent{}, 8);
    streams().streams.insert_or_assign("s1", s);
    // "fresh" ended at kNow and must survive every case. This shows the count covers only expired
    // sessions, not every ended one.
    streams().streams.insert_or_assign("fresh", StreamSession{"acme", "", "closed"});
    streams().streams.with_entry("fresh", [&](StreamSession* f) { f->ended_at_unix_ms = kNow; });

    EXPECT_EQ(sweep(kNow), c.removed ? 1u : 0u);
    EXPECT_EQ(session().has_value(), !c.removed);
    EXPECT_TRUE(session("fresh").has_value());
    // Both entries are erased so the next case starts from an empty map.
    streams().streams.erase("s1");
    streams().streams.erase("fresh");
  }
}

// A channel dropped without a terminal frame leaves its session "closing" and resumable for the
// retention, counted from the drop; while the channel lives no sweep removes its session.
TEST_F(StreamSweepTest, AChannelKeepsItsSessionAndItsEndStartsTheRetention) {
  const std::int64_t opened = clock->now_unix_ms();
  ScriptSource source({open_frame(5), data_frame(2, "d")});
  std::size_t swept_while_open = 0;
  // Frame index 2 is asked for only after both frames were read, while the channel is still
  // serving "s1". A sweep 100 retentions later must still find nothing to remove.
  source.before = [&](std::size_t next) -> asio::awaitable<void> {
    if (next == 2) swept_while_open = sweep(opened + 100 * kRetention);
    co_return;
  };
  // Moving the clock 10 ms past `opened` makes the end time distinguishable. ended_at must equal
  // the clock at the channel's end, not the time the stream opened.
  clock->set(opened + 10);
  run(source);
  EXPECT_EQ(swept_while_open, 0u);
  const auto ended = session();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "closing");
  EXPECT_EQ(ended->live_channels, 0u);
  EXPECT_EQ(ended->ended_at_unix_ms, opened + 10);

  // The retention counts from the end (opened + 10): one millisecond short keeps the session
  // resumable, and exactly the retention removes it.
  EXPECT_EQ(sweep(opened + 10 + kRetention - 1), 0u);
  EXPECT_EQ(status("s1").status().state(), "closing");
  EXPECT_EQ(sweep(opened + 10 + kRetention), 1u);
  const auto gone = status("s1");
  EXPECT_FALSE(gone.has_status());
  EXPECT_EQ(gone.error().code(), "QUOR_STREAM_NOT_FOUND");
}

}  // namespace
}  // namespace quor::testing
