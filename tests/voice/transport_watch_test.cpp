// WatchTransportEvents: replay from a sequence, live events up to the ended one, refusals with
// their status, and the lag status that names where to resume.

#include <gtest/gtest.h>

#include <functional>

#include "runtime/sync/broadcast.h"
#include "services/voice/transport_sweeper.h"
#include "support/sequences.h"
#include "support/watches.h"
#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::candidate;
using quor::testing::CollectingSink;
using quor::testing::TransportFixture;
using TransportSink = CollectingSink<v1::VoiceTransportEvent>;

// Builds a watch request whose envelope carries the tenant and principal. The call id and tenant
// default to the fixture's "c1" and "acme". A from_sequence of 0 asks for the whole retained
// history, as the first test shows.
v1::WatchTransportEventsRequest transport_watch_request(const std::string& principal,
                                                        const std::string& session_id,
                                                        std::uint64_t from_sequence = 0,
                                                        const std::string& call_id = "c1",
                                                        const std::string& tenant = "acme") {
  auto r = quor::testing::with_envelope(v1::WatchTransportEventsRequest{}, tenant, principal);
  r.set_call_id(call_id);
  r.set_transport_session_id(session_id);
  r.set_from_sequence(static_cast<std::int64_t>(from_sequence));
  return r;
}

// Runs handle_watch_transport_events under run_watch against the voice state's transport event
// channel, collecting into sink. The handler lambda captures f and request by reference, so both
// must outlive the run. By default the publish callback does nothing.
Status watch_transport(
    TransportFixture& f, TransportSink& sink, const v1::WatchTransportEventsRequest& request,
    std::function<void()> publish = [] {}, std::size_t expected = 1000,
    std::function<bool(const v1::VoiceTransportEvent&)> last = nullptr) {
  return quor::testing::run_watch<v1::VoiceTransportEvent>(
      *f.voice().transport_events, sink,
      [&](OperationContext& call, TransportSink& s) {
        return handle_watch_transport_events(f.ctx, request, call, s);
      },
      std::move(publish), expected, std::move(last));
}

// alice's session s1 with one candidate: events 1 (created), 2 (candidate), 3 (state changed).
struct TransportWatchFixture : TransportFixture {
  TransportWatchFixture() {
    open("alice", "a", "s1");
    add_candidate("alice", "s1", kSideLocal, candidate("cand"));
  }
};

// The padded ids " s1 " and " c1 " still find session s1 in call c1, so the handler trims
// surrounding whitespace from both before the lookup.
TEST(WatchTransportEvents, ReplaysTheHistoryThenFollowsUntilTheSessionEnds) {
  TransportWatchFixture f;
  TransportSink sink;
  const Status status =
      watch_transport(f, sink, transport_watch_request("alice", " s1 ", 0, " c1 "),
                      [&] { f.end_session("alice", "s1"); });
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(quor::testing::sequences_of(sink.items), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(sink.items[0].event_type(), kTransportEventSessionCreated);
  EXPECT_EQ(sink.items[1].event_type(), kTransportEventCandidateAdded);
  EXPECT_EQ(sink.items[2].event_type(), kTransportEventStateChanged);
  EXPECT_EQ(sink.items[3].event_type(), kTransportEventEnded);
  EXPECT_TRUE(sink.items[3].terminal());
  // No receiver is left on the channel once the watch has returned, so the handler's subscription
  // is gone when it finishes.
  EXPECT_EQ(f.voice().transport_events->receiver_count(), 0u);
}

TEST(WatchTransportEvents, StartsAfterTheGivenSequence) {
  struct Case {
    std::uint64_t from;
    int refreshes;  // published before the session ends
    std::vector<std::uint64_t> expected;
  };
  // Traced: from 3 with one refresh, the refresh takes 4 and the end takes 5. From 1 with no
  // refresh, 2 and 3 are replayed and the end takes 4. From 6 with four refreshes, the refreshes
  // take 4 to 7 and the end takes 8, so only 7 and 8 lie past 6.
  const Case cases[] = {
      {3, 1, {4, 5}},
      {1, 0, {2, 3, 4}},
      // Past the newest sequence: silent until the session catches up.
      {6, 4, {7, 8}},
  };
  for (const Case& c : cases) {
    // Each row builds a fresh fixture because each row ends the session, and the next row needs a
    // live session with its history back at 3.
    TransportWatchFixture f;
    TransportSink sink;
    const Status status =
        watch_transport(f, sink, transport_watch_request("alice", "s1", c.from), [&] {
          for (int i = 0; i < c.refreshes; ++i) f.refresh("alice", "s1");
          f.end_session("alice", "s1");
        });
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(quor::testing::sequences_of(sink.items), c.expected) << c.from;
  }
}

TEST(WatchTransportEvents, AnEndedSessionGivesItsRetainedEventsAndEnds) {
  TransportWatchFixture f;
  f.end_session("alice", "s1");
  // The same ended fixture serves every row. From 0 the retained events 1 to 4 are replayed. From
  // 4, the ended event itself, or from 9, past anything retained, nothing is sent. Every run still
  // returns OK, although no publish callback is given.
  for (const auto& [from, expected] :
       std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {0, {1, 2, 3, 4}}, {4, {}}, {9, {}}}) {
    TransportSink sink;
    const Status status = watch_transport(f, sink, transport_watch_request("alice", "s1", from));
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(quor::testing::sequences_of(sink.items), expected) << from;
  }
}

TEST(WatchTransportEvents, ALeaseThatPassesUnseenEndsTheWatchWhenTheSweeperExpiresIt) {
  TransportWatchFixture f;
  // The clock moves one millisecond past the lease expiry, but nothing is published, so a watch
  // from 3 has nothing to replay. The expiry reaches the watcher only through the sweep run in the
  // publish callback.
  f.clock->set(f.record("s1")->expires_at_unix_ms + 1);
  TransportSink sink;
  const Status status = watch_transport(f, sink, transport_watch_request("alice", "s1", 3), [&] {
    transport_sweep(f.state(), f.clock->now_unix_ms());
  });
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(sink.items.size(), 1u);
  EXPECT_EQ(sink.items[0].summary().at("reason"), "lease_expired");
  EXPECT_TRUE(sink.items[0].terminal());
}

TEST(WatchTransportEvents, OnlyTheWatchedSessionsEventsArrive) {
  TransportWatchFixture f;
  // These sessions add bob's session in the same tenant, and a session with the same principal and
  // the same id "s1" under call c1 of tenant globex. The refreshes below publish events for both
  // while alice's acme s1 is being watched.
  f.open("bob", "b", "sb");
  f.create("globex", "owner", "c1");
  f.join("globex", "alice", "c1", "a");
  f.open("alice", "a", "s1", {}, "c1", "globex");
  TransportSink sink;
  const Status status = watch_transport(f, sink, transport_watch_request("alice", "s1", 3), [&] {
    f.refresh("bob", "sb");
    f.refresh("alice", "s1", 0, "c1", "globex");
    f.end_session("alice", "s1");
  });
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(sink.items.size(), 1u);
  // Tenant acme on the single delivered event shows that the globex session, with its matching id
  // and principal, was filtered out as well as bob's.
  EXPECT_EQ(sink.items[0].tenant_id(), "acme");
  EXPECT_EQ(sink.items[0].transport_session_id(), "s1");
  EXPECT_EQ(sink.items[0].event_type(), kTransportEventEnded);
}

TEST(WatchTransportEvents, RefusalsEndTheCallWithAStatus) {
  TransportWatchFixture f;
  // Setup for the table: call c2 exists without s1, globex has gina's session gs, and carol opens
  // sc in c1 and then leaves the call.
  f.create("acme", "owner", "c2");
  f.create("globex", "owner", "g1");
  f.join("globex", "gina", "g1", "g");
  f.open("gina", "g", "gs", {}, "g1", "globex");
  f.join("acme", "carol", "c1", "c");
  f.open("carol", "c", "sc");
  f.leave("acme", "carol", "c1", "c");
  struct Case {
    std::string tenant, principal, call, session;
    StatusCode code;
    std::string message;
  };
  // An empty or space-holding tenant, an empty principal, a session from another tenant, and carol
  // after leaving all get the tenant scope message. An unknown session, or s1 asked for under c2,
  // is not found. The principal "owner" asking for alice's s1 gets the participant principal
  // message.
  const std::string scope = "resource tenant scope mismatch";
  const std::string not_found = "voice transport session not found";
  const Case cases[] = {
      {"", "alice", "c1", "s1", StatusCode::PERMISSION_DENIED, scope},
      {"a b", "alice", "c1", "s1", StatusCode::PERMISSION_DENIED, scope},
      {"acme", "alice", "c1", "gs", StatusCode::PERMISSION_DENIED, scope},
      {"acme", "alice", "c1", "nope", StatusCode::NOT_FOUND, not_found},
      {"acme", "alice", "c2", "s1", StatusCode::NOT_FOUND, not_found},
      {"acme", "owner", "c1", "s1", StatusCode::PERMISSION_DENIED,
       "participant principal scope mismatch"},
      {"acme", "carol", "c1", "sc", StatusCode::PERMISSION_DENIED, scope},
      {"acme", "", "c1", "s1", StatusCode::PERMISSION_DENIED, scope},
  };
  for (const Case& c : cases) {
    TransportSink sink;
    const Status status = watch_transport(
        f, sink, transport_watch_request(c.principal, c.session, 0, c.call, c.tenant));
    EXPECT_EQ(status.code, c.code) << c.session << " " << c.principal;
    EXPECT_EQ(status.message, c.message) << c.session << " " << c.principal;
    // A refusal sends no event and leaves no receiver subscribed on the channel.
    EXPECT_TRUE(sink.items.empty());
    EXPECT_EQ(f.voice().transport_events->receiver_count(), 0u);
  }
}

TEST(WatchTransportEvents, AWatcherOvertakenByTheChannelIsToldWhereToResume) {
  TransportWatchFixture f;
  const std::size_t capacity = f.voice().transport_events->capacity();
  TransportSink sink;
  const Status status = watch_transport(
      f, sink, transport_watch_request("alice", "s1", 3),
      [&] {
        // Published before the watcher reads them: the first goes straight to the waiting
        // watcher, the channel overwrites the one after it.
        f.voice().transports.with_entry(tenant_scoped_key("acme", "s1"), [&](TransportSession* s) {
          for (std::size_t i = 0; i < capacity + 2; ++i) {
            publish_transport_event(f.state(), *s, kTransportEventLeaseRefreshed, {}, false, 1);
          }
        });
      },
      0, [](const v1::VoiceTransportEvent&) { return false; });
  // Events start after 3, so the newest is 3 + capacity + 2. With a capacity of 4 they take
  // sequences 4 to 9. The watcher receives only 4 and is told to resume from 9.
  const std::uint64_t newest = 3 + capacity + 2;
  EXPECT_EQ(status.code, StatusCode::ABORTED);
  EXPECT_EQ(status.message, "voice transport event stream lagged; resume with from_sequence=" +
                                std::to_string(newest));
  EXPECT_EQ(quor::testing::sequences_of(sink.items), (std::vector<std::uint64_t>{4}));

  TransportSink resumed;
  // Resuming from the sequence named in the lag message does not resend 5 to newest. It delivers
  // only the ended event that follows.
  const Status after = watch_transport(f, resumed, transport_watch_request("alice", "s1", newest),
                                       [&] { f.end_session("alice", "s1"); });
  EXPECT_TRUE(after.ok());
  EXPECT_EQ(quor::testing::sequences_of(resumed.items), (std::vector<std::uint64_t>{newest + 1}));
}

}  // namespace
}  // namespace quor::runtime::voice
