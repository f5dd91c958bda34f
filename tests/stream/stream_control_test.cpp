// GetStreamStatus, ListStreams, CancelStream and GrantCredit in-process: lookups and tenant
// scope, list filters and limits, the closing frame and event with their sequence and trimming,
// and credit grants with saturation.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "stream/stream_fixture.h"

namespace quor::testing {
namespace {

using runtime::StreamEvent;
using runtime::StreamSession;

// Couples the stream fixture's in-process runtime state with gtest, so each test can either run a
// scripted channel or place sessions straight into the map before calling a control handler.
class StreamControlTest : public StreamFixture, public ::testing::Test {
 protected:
  // insert_or_assign replaces any session already stored under `id`, so a loop can reuse "s1" and
  // each case starts from the session it builds.
  void put(const std::string& id, StreamSession s) {
    streams().streams.insert_or_assign(id, std::move(s));
  }

  // The tenant defaults to "acme", the tenant that open_frame and the sessions built here use, so
  // passing any other tenant exercises the tenant-scope refusal.
  v1::GetStreamStatusResponse status(const std::string& id, const std::string& tenant = "acme") {
    v1::GetStreamStatusRequest r = with_envelope(v1::GetStreamStatusRequest{}, tenant);
    r.set_session_id(id);
    return call_unary(ctx, runtime::stream::handle_get_stream_status, std::move(r));
  }

  v1::ListStreamsResponse list(v1::ListStreamsRequest r, const std::string& tenant = "acme") {
    return call_unary(ctx, runtime::stream::handle_list_streams,
                      with_envelope(std::move(r), tenant));
  }
};

TEST_F(StreamControlTest, StatusReportsTheSessionToItsTenantOnly) {
  // Open with 3 credits, one 3-byte DATA frame, then an ACK with no body. All three frames count
  // as received, only the payload "abc" counts as bytes, and one credit is spent, leaving 2. The
  // script ends without a terminal frame, so the session is left "closing".
  run({open_frame(3), data_frame(2, "abc"), frame(Kind::ACK, 3)});
  // The acked sequence is set after the run, so the status must report the stored value (9) as it
  // is.
  streams().streams.with_entry("s1", [](StreamSession* s) { s->acked_through_sequence = 9; });
  const auto mine = status("s1");
  ASSERT_FALSE(mine.has_error());
  const auto& v = mine.status();
  EXPECT_EQ(v.session_id(), "s1");
  EXPECT_EQ(v.state(), "closing");
  EXPECT_EQ(v.node_id(), "node-1");
  EXPECT_EQ(v.function_name(), "ingest");
  EXPECT_EQ(v.available_credits(), 2);
  EXPECT_EQ(v.frames_received(), 3u);
  EXPECT_EQ(v.frames_sent(), 2u);  // the ACK of the data and the refusal of the bodiless ACK
  EXPECT_EQ(v.bytes_received(), 3u);
  EXPECT_EQ(v.acked_through_sequence(), 9u);
  EXPECT_EQ(v.replay_buffer_frames(), 2);
  EXPECT_EQ(v.resume_token(), "token-1");
  EXPECT_EQ(mine.header().status(), "completed");

  // The session exists but belongs to "acme". Another tenant gets an error and no status body, so
  // nothing about the session is revealed.
  const auto foreign = status("s1", "other");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_FALSE(foreign.has_status());
  const auto missing = status("nope");
  EXPECT_EQ(missing.error().code(), "QUOR_STREAM_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "stream not found");
}

TEST_F(StreamControlTest, ListSelectsTheCallersSessionsByNodeAndStateUpToTheLimit) {
  // Four sessions: three belong to "acme" (a, b, c). "d" has the same node and state as "a" but
  // another tenant, so no filter may ever return it.
  put("a", StreamSession{"acme", "n1", "open"});
  put("b", StreamSession{"acme", "n1", "closed"});
  put("c", StreamSession{"acme", "n2", "open"});
  put("d", StreamSession{"other", "n1", "open"});
  struct Case {
    const char* node;
    const char* state;
    std::int32_t limit;
    std::size_t count;
  } cases[] = {
      {"", "", 0, 3},       {"", "", -5, 3},      {"", "", 1, 1},       {"n1", "", 0, 2},
      {"", "closed", 0, 1}, {"", "Closed", 0, 0}, {"n1", "open", 0, 1}, {"n3", "", 0, 0},
  };
  // Limits of 0 and -5 both mean no cap (all 3 come back), while 1 caps the list. Node "n1" gives
  // a and b. State matching is exact and case-sensitive, so "Closed" gives 0. An unknown node
  // gives an empty list, not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + "/" + c.state + "/" + std::to_string(c.limit));
    v1::ListStreamsRequest r;
    r.set_node_id(c.node);
    r.set_state(c.state);
    r.set_limit(c.limit);
    const auto reply = list(r);
    ASSERT_FALSE(reply.has_error());
    EXPECT_EQ(static_cast<std::size_t>(reply.streams_size()), c.count);
    for (const auto& v : reply.streams()) EXPECT_NE(v.session_id(), "d");
  }
  // A tenant with no sessions gets an empty list. An empty tenant is refused outright as
  // unauthenticated.
  EXPECT_EQ(list({}, "nobody").streams_size(), 0);
  EXPECT_EQ(list({}, "").error().code(), "QUOR_UNAUTHENTICATED");
}

TEST_F(StreamControlTest, CancelPublishesAClosingFrameAndEventAboveEverythingPublished) {
  // Frames numbered from 1000 on: the closing sequence must still lie above them.
  run({open_frame(5, "acme", 1000), data_frame(1001, "x"), data_frame(1002, "y")});
  // Subscribing only after the run means the receivers hold nothing from the run itself. What
  // take_pending collects is exactly what the cancel published.
  auto frames = streams().stream_frames_tx->subscribe();
  auto events = streams().stream_events_tx->subscribe();

  const auto reply = cancel("s1");
  ASSERT_FALSE(reply.has_error());
  EXPECT_EQ(reply.state(), "closed");
  const auto sent = take_pending<Frame>(frames);
  const auto recorded = take_pending<StreamEvent>(events);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(sent[0].type(), Kind::DONE);
  // 1003 is one past the highest sequence the run saw (1002), not one past a count of frames.
  EXPECT_EQ(sent[0].sequence(), 1003u);
  EXPECT_EQ(sent[0].done_body().summary().at("reason"), "cancelled");
  EXPECT_EQ(recorded[0].sequence(), 1003u);
  EXPECT_TRUE(recorded[0].terminal());
  EXPECT_EQ(recorded[0].metadata().at("status"), "cancelled");
  const auto s = session();
  EXPECT_EQ(s->state, "closed");
  EXPECT_EQ(s->sent_frames.back().sequence(), 1003u);
  EXPECT_EQ(s->replay_events.back().sequence(), 1003u);
  EXPECT_EQ(s->frames_sent, 2u);

  // Again: nothing changes and nothing is published.
  EXPECT_EQ(cancel("s1", "again").state(), "closed");
  EXPECT_TRUE(take_pending<Frame>(frames).empty());
  EXPECT_TRUE(take_pending<StreamEvent>(events).empty());
}

TEST_F(StreamControlTest, CancelFollowsTheCountersWhenTheyAreHigherAndTrimsToTheServerLimit) {
  // Counters are set by hand: frames_sent + frames_received = 10 exceeds acked_through_sequence =
  // 7, so the closing frame takes 10 + 1 = 11.
  StreamSession s{"acme", "", "open"};
  s.frames_sent = 4;
  s.frames_received = 6;
  s.acked_through_sequence = 7;
  // Fills the sent list to its 512-frame window with sequences 1..512. Appending the closing frame
  // must then drop sequence 1, which leaves 2 at the front and the size at 512.
  for (std::uint64_t i = 1; i <= 512; ++i) {
    s.sent_frames.append(frame(Kind::ACK, i), 512);
  }
  put("s1", s);
  EXPECT_EQ(cancel("s1", "bye").state(), "closed");
  const auto after = session();
  ASSERT_EQ(after->sent_frames.size(), 512u);
  EXPECT_EQ(after->sent_frames.front().sequence(), 2u);
  EXPECT_EQ(after->sent_frames.back().sequence(), 11u);  // max(4 + 6, 7) + 1
  EXPECT_EQ(after->sent_frames.back().done_body().summary().at("reason"), "bye");
}

TEST_F(StreamControlTest, CancelOfAnotherTenantsOrAMissingSessionChangesNothing) {
  put("s1", StreamSession{"acme", "", "open"});
  // A cancel from another tenant returns the error with an empty state. The session stays "open"
  // with no closing frame stored.
  const auto foreign = cancel("s1", "", "other");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.state(), "");
  EXPECT_EQ(session()->state, "open");
  EXPECT_TRUE(session()->sent_frames.empty());
  EXPECT_EQ(cancel("nope").error().code(), "QUOR_STREAM_NOT_FOUND");
}

TEST_F(StreamControlTest, GrantCreditAddsPositiveCreditsAndOpensTheSession) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    const char* state;
    std::int32_t credits;
    std::int32_t grant;
    std::int32_t expected;
    const char* expected_state;
  } cases[] = {
      {"negative grant", "flow_controlled", 0, -3, 0, "flow_controlled"},
      {"closing with credits", "closing", 2, 0, 2, "open"},
      {"flow controlled", "flow_controlled", 0, 4, 4, "open"},
      {"saturates", "open", kMax - 1, 5, kMax, "open"},
      {"still below one", "flow_controlled", -10, 3, -7, "flow_controlled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces "s1" with a fresh session, so no credits carry over between cases.
    StreamSession s{"acme", "", c.state};
    s.credits = c.credits;
    put("s1", s);
    const auto reply = grant("s1", c.grant);
    ASSERT_FALSE(reply.has_error());
    EXPECT_EQ(reply.available_credits(), c.expected);
    EXPECT_EQ(session()->credits, c.expected);
    EXPECT_EQ(session()->state, c.expected_state);
  }
}

TEST_F(StreamControlTest, GrantCreditRefusalsReportTheCurrentCredits) {
  // A refused grant still reports the session's current credits (6) and leaves them unchanged. A
  // missing session has no credits to report, so the reply carries 0.
  StreamSession s{"acme", "", "closed"};
  s.credits = 6;
  put("s1", s);
  const auto closed = grant("s1", 4);
  EXPECT_EQ(closed.error().code(), "QUOR_STREAM_CLOSED");
  EXPECT_EQ(closed.error().message(), "cannot grant credit on a closed stream");
  EXPECT_EQ(closed.available_credits(), 6);
  const auto foreign = grant("s1", 4, "other");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.available_credits(), 6);
  EXPECT_EQ(session()->credits, 6);
  const auto missing = grant("nope", 4);
  EXPECT_EQ(missing.error().code(), "QUOR_STREAM_NOT_FOUND");
  EXPECT_EQ(missing.available_credits(), 0);
}

}  // namespace
}  // namespace quor::testing
