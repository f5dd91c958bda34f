// ResumeStream and WatchStreamEvents in-process: what each replays from the kept lists, how the
// live phase filters by session and sequence, what ends each (the removal of the session too), and
// the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/stream/stream_sweep.h"
#include "stream/stream_fixture.h"
#include "support/sequences.h"

namespace quor::testing {
namespace {

using runtime::Status;
using runtime::StatusCode;
using runtime::StreamEvent;
using runtime::StreamSession;

// An ACK frame whose acked_through equals its own sequence, so replayed and live frames can be
// told apart by sequence alone.
Frame ack(std::uint64_t sequence, const std::string& session_id = "s1") {
  Frame f = frame(Kind::ACK, sequence, session_id);
  f.mutable_ack_body()->set_acked_through_sequence(sequence);
  return f;
}

// An error frame on s1 with code "E"; terminal decides whether a follower that meets it stops
// there.
Frame error_frame(std::uint64_t sequence, bool terminal) {
  Frame f = frame(Kind::ERROR, sequence);
  f.mutable_error_body()->set_error_code("E");
  f.mutable_error_body()->set_terminal(terminal);
  return f;
}

// An event of a session: a terminal one is typed "done", any other "data", as the session's own
// closing event is.
StreamEvent event(std::uint64_t sequence, bool terminal = false,
                  const std::string& session_id = "s1") {
  StreamEvent e;
  e.set_session_id(session_id);
  e.set_sequence(sequence);
  e.set_event_type(terminal ? "done" : "data");
  e.set_terminal(terminal);
  return e;
}

class FollowersTest : public StreamFixture, public ::testing::Test {
 protected:
  // Plants session s1 directly in the stream state. Any earlier s1 is replaced, so each case
  // starts from its own lists. Frames and events are appended with a cap of 512, more than any
  // test uses, so none is dropped. The resume token is always token-1.
  void put(const std::string& state, std::vector<Frame> frames,
           std::vector<StreamEvent> events = {}, const std::string& tenant = "acme") {
    StreamSession s{tenant, "", state};
    s.resume_token = "token-1";
    for (Frame& f : frames) s.sent_frames.append(std::move(f), 512);
    for (StreamEvent& e : events) s.replay_events.append(std::move(e), 512);
    streams().streams.insert_or_assign("s1", std::move(s));
  }

  // A resume of s1 under tenant's envelope. A requested value of 0 asks for no particular replay
  // size.
  v1::ResumeStreamRequest resume_request(std::uint64_t last, std::int32_t requested = 0,
                                         const std::string& token = "token-1",
                                         const std::string& tenant = "acme") {
    v1::ResumeStreamRequest r = with_envelope(v1::ResumeStreamRequest{}, tenant);
    r.set_session_id("s1");
    r.set_resume_token(token);
    r.set_last_received_sequence(last);
    r.set_requested_replay_frames(requested);
    return r;
  }

  // A watch of s1's events from sequence from, under tenant's envelope.
  v1::WatchStreamEventsRequest watch_request(std::uint64_t from,
                                             const std::string& tenant = "acme") {
    v1::WatchStreamEventsRequest r = with_envelope(v1::WatchStreamEventsRequest{}, tenant);
    r.set_session_id("s1");
    r.set_from_sequence(from);
    return r;
  }

  // A follower of a session that ends on its own: its items and status.
  template <typename Item, typename Request, typename Op>
  std::pair<std::vector<Item>, Status> follow(Op op, Request request) {
    CollectingSink<Item> sink;
    // The request is moved into the handler inside the coroutine, and run_coro drives it to
    // completion. follow therefore suits only calls that return on their own: closed sessions, a
    // terminal item in the replay, or a refusal.
    auto task = [&]() -> asio::awaitable<Status> {
      runtime::OperationContext call;
      co_return co_await op(ctx, std::move(request), call, sink);
    };
    Status status = run_coro(task(), 1);
    return {std::move(sink.items), std::move(status)};
  }

  // A follower that goes live: `publish` runs once it has subscribed.
  template <typename Item, typename Channel, typename Request, typename Op>
  std::pair<std::vector<Item>, Status> follow_live(Channel& channel, Op op, Request request,
                                                   std::function<void()> publish,
                                                   std::size_t expected) {
    CollectingSink<Item> sink;
    const Status status = run_watch<Item>(
        channel, sink,
        [&](runtime::OperationContext& call, CollectingSink<Item>& s) {
          return op(ctx, request, call, s);
        },
        publish, expected);
    return {std::move(sink.items), status};
  }
};

TEST_F(FollowersTest, ResumeReplaysTheFramesAfterTheClientsLastOne) {
  std::vector<Frame> held;
  // Ten kept ACKs with sequences 1 to 10.
  for (std::uint64_t i = 1; i <= 10; ++i) held.push_back(ack(i));
  // Replay sends the frames above last. A positive requested keeps only the newest that many of
  // them, so 0,3 gives 8, 9, 10. Zero or a negative value sends them all, and a cap above what is
  // left (6,10) changes nothing.
  struct Case {
    std::uint64_t last;
    std::int32_t requested;
    std::vector<std::uint64_t> replayed;
  } cases[] = {
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  {10, 0, {}},           {0, 3, {8, 9, 10}},
      {0, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {6, 0, {7, 8, 9, 10}}, {6, 10, {7, 8, 9, 10}},
  };
  // A closed session gets its replay only, without a live phase.
  put("closed", held);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + "/" + std::to_string(c.requested));
    auto [items, status] =
        follow<Frame>(runtime::stream::handle_resume_stream, resume_request(c.last, c.requested));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(quor::testing::sequences_of(items), c.replayed);
  }
}

TEST_F(FollowersTest, AReplayedFrameThatEndsTheStreamEndsTheResume) {
  // A DONE frame, a terminal error, or an ERROR with no body at all counts as the end. The replay
  // sends it and stops, leaving the later ACK unsent even though the session is open, and no live
  // phase starts.
  struct Case {
    const char* name;
    std::vector<Frame> held;
    std::vector<std::uint64_t> replayed;
  } cases[] = {
      {"done", {ack(1), frame(Kind::DONE, 2), ack(3)}, {1, 2}},
      {"terminal error", {ack(1), error_frame(2, true), ack(3)}, {1, 2}},
      {"error without body", {frame(Kind::ERROR, 1), ack(2)}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("open", c.held);
    auto [items, status] = follow<Frame>(runtime::stream::handle_resume_stream, resume_request(0));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(quor::testing::sequences_of(items), c.replayed);
  }
}

TEST_F(FollowersTest, ResumeFollowsLiveFramesOfItsSessionOnceEach) {
  // The non-terminal error at 2 does not end the replay, so 1, 2 and 3 are all sent before the
  // live phase.
  put("open", {ack(1), error_frame(2, false), ack(3)});
  auto& tx = *streams().stream_frames_tx;
  auto [items, status] = follow_live<Frame>(
      tx, runtime::stream::handle_resume_stream, resume_request(0),
      [&] {
        // Live frames are taken only for s1 and only above the last sequence sent. The other
        // session's 10 and the repeated 3 are dropped, and 4 passes. DONE at 5 is sent and ends
        // the follow, so 6 never arrives.
        tx.send(ack(10, "other"));
        tx.send(ack(3));  // replayed already
        tx.send(ack(4));
        tx.send(frame(Kind::DONE, 5));
        tx.send(ack(6));
      },
      10);
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(quor::testing::sequences_of(items), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(FollowersTest, ResumeRefusals) {
  put("open", {ack(1)});
  // A session id that is not kept gives NOT_FOUND.
  v1::ResumeStreamRequest missing = resume_request(0);
  missing.set_session_id("nope");
  // Without an envelope there is no tenant to match; this is reported as the same scope mismatch,
  // not as an unauthenticated call.
  v1::ResumeStreamRequest no_envelope = resume_request(0);
  no_envelope.clear_envelope();
  // The right token does not get past a wrong tenant, and an empty token is refused just like a
  // wrong one.
  struct Case {
    const char* name;
    v1::ResumeStreamRequest request;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"missing", missing, StatusCode::NOT_FOUND, "stream not found"},
      {"other tenant, right token", resume_request(0, 0, "token-1", "other"),
       StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"no envelope", no_envelope, StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"empty token", resume_request(0, 0, ""), StatusCode::PERMISSION_DENIED,
       "resume token mismatch"},
      {"wrong token", resume_request(0, 0, "token-2"), StatusCode::PERMISSION_DENIED,
       "resume token mismatch"},
  };
  // Each refusal ends the call before any frame is replayed, so items stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [items, status] = follow<Frame>(runtime::stream::handle_resume_stream, c.request);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST_F(FollowersTest, WatchSendsTheHistoryFromTheRequestedSequence) {
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> sent;
  } cases[] = {{0, {}}, {1, {3, 5, 7}}, {5, {5, 7}}, {8, {}}};
  // A closed session, so the handler returns once the history is sent.
  put("closed", {}, {event(3), event(5), event(7)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto [items, status] =
        follow<StreamEvent>(runtime::stream::handle_watch_stream_events, watch_request(c.from));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(quor::testing::sequences_of(items), c.sent);
  }
  // A terminal event in the history ends the watch of a session that is still open.
  put("open", {}, {event(3), event(5, true), event(7)});
  auto [items, status] =
      follow<StreamEvent>(runtime::stream::handle_watch_stream_events, watch_request(1));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(quor::testing::sequences_of(items), (std::vector<std::uint64_t>{3, 5}));
}

TEST_F(FollowersTest, WatchFollowsLiveEventsAboveWhatItSent) {
  // Live events pass only for s1 and only above both the highest sequence sent and from - 1. With
  // from 5 the history sends 5 and 7, then 6 is dropped, 8 passes, and the terminal 9 ends the
  // watch before 10. With from 20 nothing qualifies and the live 19 is dropped; with from 0 no
  // history is sent, but live events still flow.
  struct Case {
    std::uint64_t from;
    std::vector<StreamEvent> live;
    std::vector<std::uint64_t> sent;
  } cases[] = {
      {5, {event(9, false, "other"), event(6), event(8), event(9, true), event(10)}, {5, 7, 8, 9}},
      {20, {event(19), event(20), event(21, true)}, {20, 21}},
      {0, {event(1), event(2, true)}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // Replanted for each case, so the previous case's terminal event cannot linger in the history.
    put("open", {}, {event(3), event(5), event(7)});
    auto& tx = *streams().stream_events_tx;
    auto [items, status] = follow_live<StreamEvent>(
        tx, runtime::stream::handle_watch_stream_events, watch_request(c.from),
        [&] {
          for (const StreamEvent& e : c.live) tx.send(e);
        },
        10);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(quor::testing::sequences_of(items), c.sent);
  }
}

TEST_F(FollowersTest, WatchRefusals) {
  put("open", {});
  v1::WatchStreamEventsRequest missing = watch_request(0);
  missing.set_session_id("nope");
  // Lookup and tenant give the same refusals and messages as in ResumeStream; the watch request
  // carries no token.
  auto [none, not_found] =
      follow<StreamEvent>(runtime::stream::handle_watch_stream_events, missing);
  EXPECT_EQ(not_found.code, StatusCode::NOT_FOUND);
  EXPECT_EQ(not_found.message, "stream not found");
  auto [other, denied] =
      follow<StreamEvent>(runtime::stream::handle_watch_stream_events, watch_request(0, "other"));
  EXPECT_EQ(denied.code, StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.message, "resource tenant scope mismatch");
}

// A session numbered far above its frame counts: CancelStream's closing frame and event still end
// every live follower.
TEST_F(FollowersTest, CancelStreamEndsLiveFollowersWhateverTheNumbering) {
  // Opens s1 under acme at sequence 1000. The two data frames are answered by ACKs 1001 and 1002,
  // which are the kept frames that a resume from 0 replays.
  run({open_frame(5, "acme", 1000), data_frame(1001, "x"), data_frame(1002, "y")});
  {
    auto [items, status] = follow_live<Frame>(
        *streams().stream_frames_tx, runtime::stream::handle_resume_stream, resume_request(0),
        [&] { cancel("s1"); }, 10);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(quor::testing::sequences_of(items), (std::vector<std::uint64_t>{1001, 1002, 1003}));
  }
  // Reopened by its tenant and cancelled again: a live watch ends on the closing event.
  run({open_frame(5, "acme", 1), data_frame(2, "z")});
  auto [items, status] = follow_live<StreamEvent>(
      *streams().stream_events_tx, runtime::stream::handle_watch_stream_events, watch_request(1),
      [&] { cancel("s1"); }, 10);
  EXPECT_TRUE(status.ok()) << status.message;
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().terminal());
  EXPECT_EQ(items.back().event_type(), "done");
}

// The sweep publishes nothing when it removes a session: a live follower of it ends as a new call
// would and lets go of its subscription, while a follower of a session still kept goes on.
TEST_F(FollowersTest, ALiveFollowerEndsWhenTheSweepRemovesItsSession) {
  constexpr std::int64_t kRetention = 1000;
  const auto sweep = [&] { runtime::stream::stream_sweep(streams(), kRetention, 5'000'000); };
  struct Case {
    const char* name;
    bool removed;
    StatusCode code;
    std::vector<std::uint64_t> sent;
  } cases[] = {
      {"removed", true, StatusCode::NOT_FOUND, {1}},
      {"kept by its channel", false, StatusCode::OK, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept frame ack(1) is what the resume sends before the sweep runs.
    put("closing", {ack(1)}, {event(1)});
    // A closing session with no live channels is removed by the sweep; setting live_channels to 1
    // keeps it.
    if (!c.removed)
      streams().streams.with_entry("s1", [](StreamSession* s) { s->live_channels = 1; });
    auto& frames = *streams().stream_frames_tx;
    auto [resumed, resume_end] = follow_live<Frame>(
        frames, runtime::stream::handle_resume_stream, resume_request(0),
        [&] {
          sweep();
          // When the session is removed nothing more is published. The follower must notice the
          // removal itself and end with NOT_FOUND after its one replayed item.
          if (c.removed) return;
          frames.send(ack(2));
          // For the kept session the follower ends normally on this DONE, after sending 2.
          frames.send(frame(Kind::DONE, 3));
        },
        10);
    EXPECT_EQ(resume_end.code, c.code) << resume_end.message;
    EXPECT_EQ(quor::testing::sequences_of(resumed), c.sent);

    // The watch starts at 1, so kept event 1 is its history; in the kept case the terminal event 3
    // ends it.
    put("closing", {}, {event(1)});
    if (!c.removed)
      streams().streams.with_entry("s1", [](StreamSession* s) { s->live_channels = 1; });
    auto& events = *streams().stream_events_tx;
    auto [watched, watch_end] = follow_live<StreamEvent>(
        events, runtime::stream::handle_watch_stream_events, watch_request(1),
        [&] {
          sweep();
          if (c.removed) return;
          events.send(event(2));
          events.send(event(3, true));
        },
        10);
    EXPECT_EQ(watch_end.code, c.code) << watch_end.message;
    EXPECT_EQ(quor::testing::sequences_of(watched), c.sent);
    if (c.removed) {
      EXPECT_EQ(resume_end.message, "stream not found");
      EXPECT_EQ(watch_end.message, "stream not found");
    }
    // Both followers have returned, and in either case neither may still hold a receiver on the
    // channels.
    EXPECT_EQ(frames.receiver_count(), 0u);
    EXPECT_EQ(events.receiver_count(), 0u);
  }
}

}  // namespace
}  // namespace quor::testing
