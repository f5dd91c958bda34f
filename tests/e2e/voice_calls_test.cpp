// The call half of the Voice service of the real quor_runtime binary through typed gRPC calls:
// a call's life from creation to the last leave with its participant limit, media path and
// metrics, a watch that follows it to the terminal event, replay and resume of an ended call,
// refused watches ending with their status, and ended calls leaving after their retention.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/v1/voice.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

using CallEvents = std::vector<v1::CallEvent>;
using CallEventReader = StreamReader<v1::CallEvent>;

// Each test gets its own runtime process: SetUp starts it with default options, and the retention
// fixture overrides SetUp to start it with its own environment instead.
class VoiceCallsE2e : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Waits until the binary serves before building the stub, so every later call reaches a ready
  // server; if it never serves, the runtime's stderr is attached to the failure.
  void start(RuntimeOptions options) {
    runtime_ = RuntimeProcess::start(std::move(options));
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::Voice::NewStub(runtime_->channel());
  }

  // Runs one unary method with the envelope of `tenant` and `principal`; a failed call fails the
  // test.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::Voice::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             Request request, const std::string& principal, const std::string& tenant = "acme") {
    *request.mutable_envelope() = envelope(tenant, principal);
    Reply reply;
    // Calling through a pointer to a member function lets one template serve every unary Voice
    // method; the request is taken by value, so stamping the envelope never changes the caller's
    // copy.
    const grpc::Status status = ((*stub_).*method)(context().get(), request, &reply);
    // A gRPC-level failure is only a non-fatal expectation and the reply is still returned, so
    // callers check the service's own errors separately through has_error().
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // The node id is built from the principal, so "alice" joins as node "node-alice"; unlike leave,
  // no participant id is set here.
  v1::JoinCallResponse join(const std::string& principal, const std::string& call_id) {
    v1::JoinCallRequest r;
    r.set_call_id(call_id);
    r.set_node_id("node-" + principal);
    return call(&v1::Voice::Stub::JoinCall, r, principal);
  }

  // Leave names the principal itself as the participant, the same way the tests name participants
  // elsewhere, e.g. the media path update for "alice".
  v1::LeaveCallResponse leave(const std::string& principal, const std::string& call_id) {
    v1::LeaveCallRequest r;
    r.set_call_id(call_id);
    r.set_participant_id(principal);
    return call(&v1::Voice::Stub::LeaveCall, r, principal);
  }

  // The tenant is always "acme". The resume test shows how from_sequence works: on an ended call
  // with three events, from_sequence 2 yields only sequence 3.
  std::unique_ptr<CallEventReader> watch(const std::string& principal, const std::string& call_id,
                                         std::int64_t from_sequence = 0) {
    v1::WatchCallEventsRequest r;
    *r.mutable_envelope() = envelope("acme", principal);
    r.set_call_id(call_id);
    r.set_from_sequence(from_sequence);
    // The reader receives a factory and opens WatchCallEvents on the client context it passes in.
    return std::make_unique<CallEventReader>(
        [&](grpc::ClientContext* c) { return stub_->WatchCallEvents(c, r); });
  }

  // The stub is declared after the process, and members are destroyed in reverse order, so the
  // stub goes before the process it talks to.
  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Voice::Stub> stub_;
};

// Only the last event is examined, so this relies on events arriving in rising sequence; e.g.
// received sequences 1 and 2 satisfy has_sequence(e, 1) and has_sequence(e, 2).
bool has_sequence(const CallEvents& events, std::uint64_t sequence) {
  return !events.empty() && events.back().sequence() >= sequence;
}

TEST_F(VoiceCallsE2e, ACallFromCreationToTheLastLeaveWithAWatcherFollowingIt) {
  v1::CreateCallRequest create;
  create.set_call_id("standup");
  // With a limit of 2, Carol's first join is refused while Alice and Bob are both in the call.
  create.set_participant_limit(2);
  const auto created = call(&v1::Voice::Stub::CreateCall, create, "owner");
  ASSERT_FALSE(created.has_error()) << created.error().message();
  EXPECT_EQ(created.call().participant_limit(), 2);

  auto reader = watch("owner", "standup");
  // Waiting for the first event confirms that the stream is delivering before the call changes.
  ASSERT_TRUE(reader->wait_for([](const CallEvents& e) { return has_sequence(e, 1); }));

  ASSERT_FALSE(join("alice", "standup").has_error());
  ASSERT_FALSE(join("bob", "standup").has_error());
  // The refused join still returns the call with its two participants, and it adds no event to the
  // tally of eleven.
  const auto full = join("carol", "standup");
  EXPECT_EQ(full.error().code(), "QUOR_VOICE_PARTICIPANT_LIMIT");
  EXPECT_EQ(full.call().participants_size(), 2);

  v1::UpdateMediaPathRequest media;
  media.set_call_id("standup");
  media.set_participant_id("alice");
  media.set_muted(true);
  media.set_stream_session_id("stream-1");
  const auto updated = call(&v1::Voice::Stub::UpdateMediaPath, media, "alice");
  ASSERT_FALSE(updated.has_error()) << updated.error().message();

  v1::ReportCallMetricsRequest report;
  report.set_call_id("standup");
  report.set_participant_id("alice");
  // Jitter of 80 ms alone is enough to get the high_loss_or_jitter adaptation at 24 kbps and to
  // move the call to state 3; the next event (sequence 6) reports that change with summary "to" =
  // "3".
  report.mutable_metrics()->set_jitter_ms(80.0);
  const auto reported = call(&v1::Voice::Stub::ReportCallMetrics, report, "alice");
  ASSERT_FALSE(reported.has_error()) << reported.error().message();
  EXPECT_EQ(reported.call().state(), 3);
  EXPECT_EQ(reported.adaptation().reason(), "high_loss_or_jitter");
  EXPECT_EQ(reported.adaptation().target_bitrate_kbps(), 24u);

  // Bob's leave frees a place for Carol.
  ASSERT_FALSE(leave("bob", "standup").has_error());
  ASSERT_FALSE(join("carol", "standup").has_error());

  v1::ListCallsRequest list;
  list.set_participant_id("bob");
  // Bob has already left, yet filtering by him still finds the call. Three participants exceed the
  // limit of 2, so the list keeps everyone who ever joined, not only those present.
  const auto listed = call(&v1::Voice::Stub::ListCalls, list, "");
  ASSERT_EQ(listed.calls_size(), 1);
  EXPECT_EQ(listed.calls(0).participants_size(), 3);

  ASSERT_FALSE(leave("alice", "standup").has_error());
  const auto last = leave("carol", "standup");
  ASSERT_FALSE(last.has_error()) << last.error().message();
  // The last leave ends the call on its own, with state 5 and end_reason 1. GetCall reports the
  // same values afterwards, and the final event gives the reason all_participants_left.
  EXPECT_EQ(last.call().state(), 5);
  EXPECT_EQ(last.call().end_reason(), 1);

  // created, 2 joins, media, metrics + quality, leave, join, leave, leave + ended
  const auto status = reader->wait_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok()) << status->error_message();
  const CallEvents events = reader->items();
  ASSERT_EQ(events.size(), 11u);
  // Sequences are dense from 1, so event i carries sequence i + 1.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), i + 1);
  EXPECT_EQ(events[5].event_type(), 6);
  EXPECT_EQ(events[5].summary().at("to"), "3");
  EXPECT_EQ(events[4].adaptation().reason(), "high_loss_or_jitter");
  EXPECT_EQ(events.back().event_type(), 7);
  EXPECT_TRUE(events.back().terminal());
  EXPECT_EQ(events.back().summary().at("reason"), "all_participants_left");

  v1::GetCallRequest get;
  get.set_call_id("standup");
  // The ended call can still be read here; the retention test shows when that stops.
  const auto fetched = call(&v1::Voice::Stub::GetCall, get, "");
  EXPECT_EQ(fetched.call().state(), 5);
  EXPECT_EQ(fetched.call().participants_size(), 3);
}

// The call's three events are its creation, Alice's join and the explicit end, which carries
// end_reason 5 rather than the 1 of the last-leave path.
TEST_F(VoiceCallsE2e, AnEndedCallReplaysItsEventsAndAResumeSkipsWhatWasSeen) {
  v1::CreateCallRequest create;
  create.set_call_id("retro");
  ASSERT_FALSE(call(&v1::Voice::Stub::CreateCall, create, "owner").has_error());
  ASSERT_FALSE(join("alice", "retro").has_error());
  v1::EndCallRequest end;
  end.set_call_id("retro");
  end.set_detail("done");
  const auto ended = call(&v1::Voice::Stub::EndCall, end, "owner");
  ASSERT_FALSE(ended.has_error()) << ended.error().message();
  EXPECT_EQ(ended.call().end_reason(), 5);

  // Watching a call that has already ended replays its whole log and then closes with OK instead
  // of waiting for more events.
  auto replay = watch("alice", "retro");
  const auto replay_status = replay->wait_status();
  ASSERT_TRUE(replay_status && replay_status->ok());
  const CallEvents all = replay->items();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].summary().at("detail"), "done");
  EXPECT_TRUE(all[2].terminal());

  // Resuming from sequence 2 delivers only the events after it, so a client that saw 1 and 2 gets
  // only 3.
  auto resumed = watch("owner", "retro", 2);
  // value_or(CANCELLED) turns a missing status into a failed assertion instead of an
  // empty-optional access.
  ASSERT_TRUE(resumed->wait_status().value_or(grpc::Status::CANCELLED).ok());
  ASSERT_EQ(resumed->items().size(), 1u);
  EXPECT_EQ(resumed->items()[0].sequence(), 3u);
}

TEST_F(VoiceCallsE2e, RefusedWatchesEndWithTheirStatus) {
  v1::CreateCallRequest create;
  create.set_call_id("private");
  ASSERT_FALSE(call(&v1::Voice::Stub::CreateCall, create, "owner").has_error());
  struct Case {
    std::string principal, call_id;
    grpc::StatusCode code;
  };
  // An unknown call gives NOT_FOUND, and mallory, who neither created nor joined "private", gives
  // PERMISSION_DENIED. In both cases the refusal arrives as the stream's final status, with no
  // events.
  for (const Case& c : {Case{"owner", "missing", grpc::StatusCode::NOT_FOUND},
                        Case{"mallory", "private", grpc::StatusCode::PERMISSION_DENIED}}) {
    auto reader = watch(c.principal, c.call_id);
    const auto status = reader->wait_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), c.code) << c.call_id;
    EXPECT_TRUE(reader->items().empty());
  }
}

// Retention is shortened to 1000 ms through the environment, so an ended call disappears within
// seconds.
class VoiceCallRetentionE2e : public VoiceCallsE2e {
 protected:
  void SetUp() override {
    RuntimeOptions options;
    options.env = {{"QUOR_VOICE_CALL_RETENTION_MS", "1000"}};
    // Calling start directly instead of the base SetUp means only this configured runtime is
    // launched.
    start(std::move(options));
  }

  v1::GetCallResponse get(const std::string& call_id) {
    v1::GetCallRequest r;
    r.set_call_id(call_id);
    return call(&v1::Voice::Stub::GetCall, r, "");
  }
};

TEST_F(VoiceCallRetentionE2e, AnEndedCallIsForgottenOnceItsRetentionHasPassed) {
  // Both calls get Alice as a participant, but only "brief" is ended; "ongoing" shows that
  // retention removes only ended calls.
  for (const char* id : {"brief", "ongoing"}) {
    v1::CreateCallRequest create;
    create.set_call_id(id);
    ASSERT_FALSE(call(&v1::Voice::Stub::CreateCall, create, "owner").has_error());
    ASSERT_FALSE(join("alice", id).has_error());
  }
  v1::ReportCallMetricsRequest report;
  report.set_call_id("brief");
  report.set_participant_id("alice");
  // A metrics report before the end means the removed call had more than its creation and join
  // events.
  report.mutable_metrics()->set_rtt_ms(40);
  ASSERT_FALSE(call(&v1::Voice::Stub::ReportCallMetrics, report, "alice").has_error());
  v1::EndCallRequest end;
  end.set_call_id("brief");
  ASSERT_FALSE(call(&v1::Voice::Stub::EndCall, end, "owner").has_error());

  // Until its retention has passed the ended call answers as before.
  EXPECT_EQ(get("brief").call().state(), 5);
  // Polls every 100 ms for up to 15 s, well beyond the 1000 ms retention. If the deadline passes
  // first, `gone` still has no error and the two expectations below fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  v1::GetCallResponse gone = get("brief");
  while (!gone.has_error() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = get("brief");
  }
  EXPECT_EQ(gone.error().code(), "QUOR_VOICE_CALL_NOT_FOUND");
  EXPECT_EQ(gone.error().message(), "voice call not found");

  // Every method answers as for a call that never existed; the live call stays.
  EXPECT_EQ(join("bob", "brief").error().code(), "QUOR_VOICE_CALL_NOT_FOUND");
  // Ending the removed call again gives the same not-found code, not an "already ended" answer.
  EXPECT_EQ(call(&v1::Voice::Stub::EndCall, end, "owner").error().code(),
            "QUOR_VOICE_CALL_NOT_FOUND");
  // A watch on the removed call is refused with NOT_FOUND as its stream status, like a call that
  // never existed.
  auto reader = watch("alice", "brief");
  const auto status = reader->wait_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::NOT_FOUND);
  // The unfiltered list holds only the live call, so the removed call is gone from every view.
  const auto listed = call(&v1::Voice::Stub::ListCalls, v1::ListCallsRequest{}, "");
  ASSERT_EQ(listed.calls_size(), 1);
  EXPECT_EQ(listed.calls(0).call_id(), "ongoing");
  // The live call keeps state 2 while the ended one is swept.
  EXPECT_EQ(get("ongoing").call().state(), 2);

  // Its id is free again: a new call starts its own event sequence.
  v1::CreateCallRequest again;
  again.set_call_id("brief");
  const auto recreated = call(&v1::Voice::Stub::CreateCall, again, "owner");
  ASSERT_FALSE(recreated.has_error()) << recreated.error().message();
  // The recreated call starts with state 1 and no participants, sharing nothing with the removed
  // one.
  EXPECT_EQ(recreated.call().state(), 1);
  EXPECT_EQ(recreated.call().participants_size(), 0);
  auto fresh = watch("owner", "brief");
  // The first event of the new call carries sequence 1, so the old event log went with the old
  // call.
  ASSERT_TRUE(fresh->wait_for([](const CallEvents& e) { return !e.empty(); }));
  EXPECT_EQ(fresh->items().front().sequence(), 1u);
}

}  // namespace
}  // namespace quor::testing
