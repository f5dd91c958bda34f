// The settings an open body asks for within the server's limits, and the replay trim.

#include "services/stream/stream_records.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "runtime/sync/broadcast.h"

namespace quor::testing {
namespace {

namespace stream = runtime::stream;

TEST(StreamRecordsTest, OpenSettingsStayWithinTheServersLimits) {
  struct Case {
    std::int32_t max_frame_size;
    std::int32_t credits;
    std::int32_t window;
    std::uint64_t limit;
    std::int32_t expected_frame_size;
    std::int32_t expected_credits;
    const char* expected_state;
    std::uint64_t expected_window;
  } cases[] = {
      {0, 1, 0, 512, 262144, 1, "open", 512},
      {-5, 0, -1, 512, 262144, 0, "flow_controlled", 512},
      {100, -3, 10, 512, 100, 0, "flow_controlled", 10},
      {2097152, 7, 1000, 512, 2097152, 7, "open", 512},
      {2097153, 7, 1000, 1, 2097152, 7, "open", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_frame_size);
    v1::StreamOpenBody body;
    body.set_max_frame_size(c.max_frame_size);
    body.set_initial_credits(c.credits);
    body.set_max_replay_window_frames(c.window);
    body.set_resume_token("given");
    const stream::OpenSettings s = stream::open_settings(body, c.limit);
    EXPECT_EQ(s.max_frame_size, c.expected_frame_size);
    EXPECT_EQ(s.credits, c.expected_credits);
    EXPECT_EQ(s.state, c.expected_state);
    EXPECT_EQ(s.replay_window, c.expected_window);
    EXPECT_EQ(s.resume_token, "given");
  }
  EXPECT_EQ(stream::replay_window_limit(0), 1u);
  const std::string generated = stream::open_settings({}, 512).resume_token;
  EXPECT_EQ(generated.size(), 7u + 32u);
  EXPECT_EQ(generated.rfind("resume-", 0), 0u);
}

TEST(StreamRecordsTest, TrimLeavesRoomForOneMoreWithinTheWindow) {
  struct Case {
    std::deque<int> list;
    std::uint64_t window;
    std::deque<int> kept;
  } cases[] = {
      {{1, 2, 3}, 3, {2, 3}}, {{1, 2, 3}, 1, {}},        {{1, 2, 3}, 0, {}},
      {{1, 2}, 3, {1, 2}},    {{1, 2, 3, 4, 5}, 2, {5}},
  };
  for (Case& c : cases) {
    stream::trim_replay_buffer(c.list, c.window);
    EXPECT_EQ(c.list, c.kept) << c.window;
  }
}

// An event is kept whole in its session's list and reaches a watcher whole, whether the watcher
// was there before it or not; a session that is gone still gets its event published.
TEST(StreamRecordsTest, AnEventIsKeptAndPublishedWithItsPayload) {
  stream::StreamState state;
  state.streams.insert_or_assign("s1", runtime::StreamSession{"acme", "", "open"});
  auto data_event = [](std::uint64_t sequence) {
    runtime::StreamEvent e;
    e.set_sequence(sequence);
    e.set_event_type("data");
    e.set_payload(std::string(100000, static_cast<char>('a' + sequence)));
    return e;
  };
  auto kept_payloads = [&] {
    std::vector<std::string> payloads;
    const auto session = state.streams.get("s1");
    for (const auto& e : session->replay_events) payloads.push_back(e.payload());
    return payloads;
  };

  stream::record_event(state, "s1", data_event(1), 8);  // nobody watching
  auto watcher = state.stream_events_tx->subscribe();
  stream::record_event(state, "s1", data_event(2), 8);
  stream::record_event(state, "gone", data_event(3), 8);

  EXPECT_EQ(kept_payloads(),
            (std::vector<std::string>{data_event(1).payload(), data_event(2).payload()}));
  for (std::uint64_t sequence : {2u, 3u}) {
    auto received = watcher.try_recv();
    ASSERT_TRUE(received.has_value());
    const auto& event = std::get<runtime::StreamEvent>(*received);
    EXPECT_EQ(event.sequence(), sequence);
    EXPECT_EQ(event.session_id(), sequence == 2 ? "s1" : "gone");
    EXPECT_EQ(event.payload(), data_event(sequence).payload());
  }
  EXPECT_FALSE(watcher.try_recv().has_value());
}

}  // namespace
}  // namespace quor::testing
