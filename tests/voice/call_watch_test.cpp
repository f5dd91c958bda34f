// WatchCallEvents: replay from a sequence, live events up to the terminal one, refusals, and
// the lag status that names where to resume.

#include <gtest/gtest.h>

#include <functional>

#include "runtime/sync/broadcast.h"
#include "support/sequences.h"
#include "support/watches.h"
#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::CollectingSink;
using quor::testing::VoiceFixture;
using Sink = CollectingSink<v1::CallEvent>;

// Builds a watch request with the envelope's tenant and principal. from_sequence is the last
// sequence already seen, so 0 replays from event 1 and 3 starts at event 4, as the tests below
// show.
v1::WatchCallEventsRequest watch_request(const std::string& tenant, const std::string& principal,
                                         const std::string& call_id,
                                         std::uint64_t from_sequence = 0) {
  auto r = quor::testing::with_envelope(v1::WatchCallEventsRequest{}, tenant, principal);
  r.set_call_id(call_id);
  r.set_from_sequence(static_cast<std::int64_t>(from_sequence));
  return r;
}

// Runs one watch through run_watch on the fixture's call_events channel, with a handler that calls
// handle_watch_call_events using the fixture context and this request. The defaults are a publish
// step that does nothing, an expected count of 1000 and no predicate for the last event; tests
// that need live events pass a publish step that adds them.
Status watch(
    VoiceFixture& f, Sink& sink, const v1::WatchCallEventsRequest& request,
    std::function<void()> publish = [] {}, std::size_t expected = 1000,
    std::function<bool(const v1::CallEvent&)> last = nullptr) {
  return quor::testing::run_watch<v1::CallEvent>(
      *f.voice().call_events, sink,
      [&](OperationContext& call, Sink& s) {
        return handle_watch_call_events(f.ctx, request, call, s);
      },
      std::move(publish), expected, std::move(last));
}

// c1 of acme, owned by "owner", with alice (participant "a") in it: events 1 to 3.
struct WatchFixture : VoiceFixture {
  // Each of these three calls publishes one event, so a fresh fixture's newest sequence is 3 and
  // the next published event, such as the end, gets 4.
  WatchFixture() {
    create("acme", "owner", "c1");
    join("acme", "alice", "c1", "a");
    update_media("acme", "alice", "c1", "a");
  }
};

TEST(WatchCallEvents, ReplaysTheHistoryThenFollowsUntilTheCallEnds) {
  WatchFixture f;
  Sink sink;
  // The call id has blanks on both sides and still matches c1. The owner's end, published from the
  // callback, arrives live as event 4 after the replayed 1 to 3.
  const Status status =
      watch(f, sink, watch_request("acme", "alice", " c1 "), [&] { f.end("acme", "owner", "c1"); });
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(quor::testing::sequences_of(sink.items), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(sink.items.back().terminal());
  // No receiver stays subscribed once the watch has returned.
  EXPECT_EQ(f.voice().call_events->receiver_count(), 0u);
}

TEST(WatchCallEvents, StartsAfterTheGivenSequence) {
  struct Case {
    std::uint64_t from;
    int updates;  // published before the call ends
    std::vector<std::uint64_t> expected;
  };
  // Traced: from 3 with one update gives the update as 4 and the end as 5; from 1 with none
  // replays 2 and 3, then the end is 4; from 6 with four updates publishes 4 to 7 and the end as
  // 8, of which only 7 and 8 lie past 6.
  const Case cases[] = {
      {3, 1, {4, 5}},
      {1, 0, {2, 3, 4}},
      // Past the newest sequence: silent until the call catches up.
      {6, 4, {7, 8}},
  };
  for (const Case& c : cases) {
    WatchFixture f;
    Sink sink;
    const Status status = watch(f, sink, watch_request("acme", "owner", "c1", c.from), [&] {
      for (int i = 0; i < c.updates; ++i) f.update_media("acme", "alice", "c1", "a");
      f.end("acme", "owner", "c1");
    });
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(quor::testing::sequences_of(sink.items), c.expected) << c.from;
  }
}

TEST(WatchCallEvents, AnEndedCallGivesItsRetainedEventsAndEnds) {
  WatchFixture f;
  // Ending the call first puts its end event, 4, in the retained history, so every watch below
  // returns without a publish step.
  f.end("acme", "owner", "c1");
  for (const auto& [from, expected] :
       std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {0, {1, 2, 3, 4}}, {4, {}}, {9, {}}}) {
    Sink sink;
    // The owner and a participant who is still in the call may watch an ended call.
    for (const char* principal : {"owner", "alice"}) {
      sink.items.clear();
      const Status status = watch(f, sink, watch_request("acme", principal, "c1", from));
      EXPECT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(quor::testing::sequences_of(sink.items), expected) << from << " " << principal;
    }
  }
}

TEST(WatchCallEvents, OnlyTheWatchedCallsEventsArrive) {
  WatchFixture f;
  f.create("acme", "owner", "c2");
  f.create("globex", "owner", "c1");
  Sink sink;
  // From 3 the replay is empty, so the single item must be this call's end, even though joins on
  // the same tenant's c2 and the other tenant's c1 are published first.
  const Status status = watch(f, sink, watch_request("acme", "owner", "c1", 3), [&] {
    f.join("acme", "alice", "c2");
    f.join("globex", "alice", "c1");
    f.end("acme", "owner", "c1");
  });
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(sink.items.size(), 1u);
  EXPECT_EQ(sink.items[0].tenant_id(), "acme");
  EXPECT_EQ(sink.items[0].call_id(), "c1");
  EXPECT_EQ(sink.items[0].event_type(), kEventCallEnded);
}

TEST(WatchCallEvents, RefusalsEndTheCallWithAStatus) {
  WatchFixture f;
  f.join("acme", "bob", "c1", "b");
  f.leave("acme", "bob", "c1", "b");
  f.create("globex", "owner", "g1");
  struct Case {
    std::string tenant, principal, call;
    StatusCode code;
    std::string message;
  };
  const std::string denied = "call event watch requires call owner or participant principal scope";
  // The order of checks, traced: the tenant comes first, so an empty tenant, one with a blank
  // inside, or a call that exists only under another tenant all give the scope mismatch; the call
  // lookup is next, which is why an unknown call with an empty principal reports NOT_FOUND; a
  // blank principal is refused as missing; a principal that left, and one that never joined, get
  // the owner-or-participant refusal.
  const Case cases[] = {
      {"", "owner", "c1", StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"a b", "owner", "c1", StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"acme", "owner", "g1", StatusCode::PERMISSION_DENIED, "resource tenant scope mismatch"},
      {"acme", "", "nope", StatusCode::NOT_FOUND, "voice call not found"},
      {"acme", " ", "c1", StatusCode::PERMISSION_DENIED,
       "principal_id is required in envelope for watch_call_events"},
      {"acme", "bob", "c1", StatusCode::PERMISSION_DENIED, denied},
      {"acme", "mallory", "c1", StatusCode::PERMISSION_DENIED, denied},
  };
  for (const Case& c : cases) {
    Sink sink;
    const Status status = watch(f, sink, watch_request(c.tenant, c.principal, c.call));
    EXPECT_EQ(status.code, c.code) << c.call << " " << c.principal;
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(sink.items.empty());
    EXPECT_EQ(f.voice().call_events->receiver_count(), 0u);
  }
}

TEST(WatchCallEvents, AWatcherOvertakenByTheChannelIsToldWhereToResume) {
  WatchFixture f;
  const std::size_t capacity = f.voice().call_events->capacity();
  Sink sink;
  const Status status = watch(
      f, sink, watch_request("acme", "owner", "c1", 3),
      [&] {
        // Published before the watcher reads them: the first one goes straight to the waiting
        // watcher, the channel overwrites the one after it.
        f.voice().calls.with_entry(tenant_scoped_key("acme", "c1"), [&](VoiceCall* c) {
          // Publishing capacity + 2 events inside one with_entry puts sequences 4 to 3 + capacity
          // + 2 on the channel in one burst; with a capacity of 16, say, that is 4 to 21.
          for (std::size_t i = 0; i < capacity + 2; ++i) {
            publish_call_event(f.state(), *c, {.event_type = kEventMediaPathUpdated});
          }
        });
      },
      0, [](const v1::CallEvent&) { return false; });
  // The lag status names the newest published sequence as the place to resume.
  const std::uint64_t newest = 3 + capacity + 2;
  EXPECT_EQ(status.code, StatusCode::ABORTED);
  EXPECT_EQ(status.message,
            "voice call event stream lagged; resume with from_sequence=" + std::to_string(newest));
  EXPECT_EQ(quor::testing::sequences_of(sink.items), (std::vector<std::uint64_t>{4}));

  // Resuming there gives only what comes after it.
  Sink resumed;
  // Resuming from the newest sequence replays nothing, so the end event, newest + 1, is the only
  // one received.
  const Status after = watch(f, resumed, watch_request("acme", "owner", "c1", newest),
                             [&] { f.end("acme", "owner", "c1"); });
  EXPECT_TRUE(after.ok());
  EXPECT_EQ(quor::testing::sequences_of(resumed.items), (std::vector<std::uint64_t>{newest + 1}));
}

}  // namespace
}  // namespace quor::runtime::voice
