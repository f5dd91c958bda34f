// The settings an open body asks for within the server's limits, and the replay trim.

#include "services/stream/stream_records.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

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

}  // namespace
}  // namespace quor::testing
