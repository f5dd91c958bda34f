// The settings an open body asks for within the server's limits, and the replay trim.

#include "services/stream/stream_records.h"

#include <gtest/gtest.h>

#include <cstdint>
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

runtime::StreamEvent sized_event(std::uint64_t sequence, std::size_t bytes) {
  runtime::StreamEvent e;
  e.set_sequence(sequence);
  e.set_payload(std::string(bytes, 'p'));
  return e;
}

// Appends events 1..appended of `bytes` each; the sequences the list keeps, oldest first.
std::vector<std::uint64_t> kept_after(std::uint64_t appended, std::size_t bytes,
                                      std::uint64_t window,
                                      runtime::ReplayList<runtime::StreamEvent>& list) {
  for (std::uint64_t seq = 1; seq <= appended; ++seq) list.append(sized_event(seq, bytes), window);
  std::vector<std::uint64_t> kept;
  for (const auto& e : list) kept.push_back(e.sequence());
  return kept;
}

std::vector<std::uint64_t> sequences(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// The window bounds the count; the byte budget bounds the payload, which the window alone leaves
// to the frame size a client asks for.
TEST(StreamRecordsTest, ReplayListsKeepTheNewestItemsWithinTheWindowAndTheByteBudget) {
  constexpr std::size_t kKiB = 1024;
  struct Case {
    std::uint64_t appended;
    std::size_t bytes;
    std::uint64_t window;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {3, 10, 3, {1, 2, 3}},
      {4, 10, 3, {2, 3, 4}},
      {5, 10, 1, {5}},
      {5, 10, 0, {5}},
      // 512 frames of 128 KiB fill the budget exactly: the whole window stays.
      {520, 128 * kKiB, 512, sequences(9, 520)},
      // Above 128 KiB the budget keeps fewer than the window.
      {40, 2048 * kKiB, 512, sequences(9, 40)},
      {100, 1000 * kKiB, 512, sequences(36, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.appended << " x " << c.bytes << " window " << c.window);
    runtime::ReplayList<runtime::StreamEvent> list;
    EXPECT_EQ(kept_after(c.appended, c.bytes, c.window, list), c.kept);
    EXPECT_EQ(list.payload_bytes(), c.kept.size() * c.bytes);
    EXPECT_LE(list.payload_bytes(), runtime::kReplayByteBudget);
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
