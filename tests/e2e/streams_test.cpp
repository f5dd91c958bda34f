// The Stream service of the real quor_runtime binary over real bidirectional calls: credits,
// acknowledgements and checkpoints on a channel with the status and credit methods beside it,
// cancellation from outside and in band ending every follower, resume with replay followed by
// live frames, event watches from a sequence, encrypted DATA under a negotiated session key,
// the refusals, the byte budget of the replay lists, and the removal of ended sessions after their
// retention, which also ends the followers of a removed session.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/identity.grpc.pb.h"
#include "quor/v1/stream.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "runtime/security/encrypted_payload.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/e2e_session_keys.h"
#include "support/sequences.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

namespace security = runtime::security;
using Frame = v1::StreamFrame;
using Kind = v1::StreamFrameKind;
using Event = v1::WatchStreamEventsResponse;
using Frames = std::vector<Frame>;
using Events = std::vector<Event>;

// One OpenStream call: frames are written from the test's thread, replies are collected by a
// reader thread.
class Channel {
 public:
  // The 60-second deadline bounds the whole call, so even a server that never answers lets the
  // reader thread end. `stream_` is assigned before the reader thread starts because the thread
  // reads from it at once.
  explicit Channel(v1::Stream::Stub& stub) {
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stream_ = stub.OpenStream(&ctx_);
    // The reader copies each reply into `replies_` under `mu_` and wakes every waiter. The test
    // thread only writes, so reads and writes never share a thread.
    reader_ = std::thread([this] {
      Frame reply;
      while (stream_->Read(&reply)) {
        std::lock_guard lock(mu_);
        replies_.push_back(reply);
        cv_.notify_all();
      }
      // `ended_` is set once `Read` returns false, whether from a server end, a cancel or the
      // deadline. Waiters in `replies` and `wait_end` then stop waiting even when fewer replies
      // came than they asked for.
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // `TryCancel` makes a blocked `Read` return false so `join` does not hang until the deadline.
  // Leaving scope without `finish` therefore drops the call without a half-close, which is how the
  // retention tests make a "dropped" session.
  ~Channel() {
    ctx_.TryCancel();
    reader_.join();
  }

  // Returns false once the call is broken or ended; most callers ignore it and judge by the
  // replies.
  bool write(const Frame& frame) { return stream_->Write(frame); }

  // Waits until `count` replies arrived; all replies so far.
  Frames replies(std::size_t count) {
    // Gives up after 10 seconds and returns a copy of whatever arrived, possibly fewer than
    // `count`. Callers assert the size, so a missing reply shows as a size mismatch rather than a
    // hang.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return replies_.size() >= count || ended_; });
    return replies_;
  }

  // Half-closes, waits for the end of the replies and returns the call's status.
  grpc::Status finish() {
    // Half-closing tells the server no more frames come; the server then ends the call and the
    // reader sees the end.
    stream_->WritesDone();
    return wait_end();
  }

  // Waits for the reader to see the end, because `Finish` is only called after every reply has
  // been read.
  grpc::Status wait_end() {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
      // A call still open after 10 seconds reports a made-up DEADLINE_EXCEEDED instead of blocking
      // in `Finish`.
      if (!ended_) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "still open");
    }
    // The lock is already released here, so the reader thread is never blocked by this call.
    return stream_->Finish();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Frame, Frame>> stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  Frames replies_;
  bool ended_ = false;
};

// Builds only the header fields; each caller fills in the body that matches `kind`.
Frame frame(Kind kind, std::uint64_t sequence, const std::string& session_id) {
  Frame f;
  f.set_session_id(session_id);
  f.set_type(kind);
  f.set_sequence(sequence);
  return f;
}

// The OPEN frame always takes sequence 1, so the first frame a client sends after it is 2. The
// resume token `token-<id>` is the one `resume` sends back, and node `node-1` is the node the
// listing filters on.
Frame open_frame(const std::string& session_id, std::int32_t credits,
                 const std::string& tenant = "acme") {
  Frame f = frame(Kind::OPEN, 1, session_id);
  *f.mutable_open_body()->mutable_envelope() = envelope(tenant);
  f.mutable_open_body()->set_initial_credits(credits);
  f.mutable_open_body()->set_resume_token("token-" + session_id);
  f.mutable_open_body()->mutable_target()->set_node_id("node-1");
  return f;
}

Frame data_frame(std::uint64_t sequence, const std::string& session_id, std::string payload) {
  Frame f = frame(Kind::DATA, sequence, session_id);
  f.mutable_data_body()->set_payload(std::move(payload));
  return f;
}

class StreamsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::Stream::NewStub(runtime_->channel());
  }

  // Takes a pointer to any unary Stub method. `request` is a copy, so overwriting its envelope
  // with `tenant` leaves the caller's message alone. A failed call adds a non-fatal failure and
  // returns a default reply, so checks on fields of the reply still run.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::Stream::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             Request request, const std::string& tenant = "acme") {
    *request.mutable_envelope() = envelope(tenant);
    Reply reply;
    const grpc::Status status = ((*stub_).*method)(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // The service reports a refused status lookup in the reply's `error`, not in the gRPC status,
  // hence the second check.
  v1::StreamStatusView status(const std::string& id) {
    v1::GetStreamStatusRequest r;
    r.set_session_id(id);
    const auto reply = call(&v1::Stream::Stub::GetStreamStatus, r);
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.status();
  }

  // Frames after `last` are replayed: with ACKs 2..5, `last` 3 gives 4 and 5, and `last` 0 gives
  // everything from 2. The token must match the one `open_frame` sent.
  std::unique_ptr<StreamReader<Frame>> resume(const std::string& id, std::uint64_t last,
                                              const std::string& tenant = "acme") {
    v1::ResumeStreamRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_session_id(id);
    r.set_resume_token("token-" + id);
    r.set_last_received_sequence(last);
    return std::make_unique<StreamReader<Frame>>(
        [&](grpc::ClientContext* c) { return stub_->ResumeStream(c, r); });
  }

  // Events start at `from` itself: on c4, `from` 3 yields 3, 4 and then the live ones.
  std::unique_ptr<StreamReader<Event>> watch(const std::string& id, std::uint64_t from,
                                             const std::string& tenant = "acme") {
    v1::WatchStreamEventsRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_session_id(id);
    r.set_from_sequence(from);
    return std::make_unique<StreamReader<Event>>(
        [&](grpc::ClientContext* c) { return stub_->WatchStreamEvents(c, r); });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Stream::Stub> stub_;
};

// Two credits cover DATA 2 and 3, which are acked. DATA 4 finds none and gets a non-terminal
// CREDIT_REQUIRED error, leaving the session flow controlled but open.
TEST_F(StreamsE2e, CreditsAcknowledgementsAndCheckpointsOnAChannel) {
  Channel ch(*stub_);
  ASSERT_TRUE(ch.write(open_frame("c1", 2)));
  ch.write(data_frame(2, "c1", "aa"));
  ch.write(data_frame(3, "c1", "bbb"));
  ch.write(data_frame(4, "c1", "c"));
  Frames replies = ch.replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].type(), Kind::ACK);
  EXPECT_EQ(replies[0].ack_body().acked_through_sequence(), 2u);
  EXPECT_EQ(replies[1].ack_body().acked_through_sequence(), 3u);
  EXPECT_EQ(replies[2].error_body().error_code(), "QUOR_STREAM_CREDIT_REQUIRED");
  EXPECT_FALSE(replies[2].error_body().terminal());
  EXPECT_EQ(status("c1").state(), "flow_controlled");

  v1::GrantCreditRequest grant;
  grant.set_session_id("c1");
  grant.set_additional_credits(1);
  // The granted credit is spent by DATA 5, and the in-band CREDIT frame adds one more, which is
  // why 1 is still available at the end.
  EXPECT_EQ(call(&v1::Stream::Stub::GrantCredit, grant).available_credits(), 1);
  ch.write(data_frame(5, "c1", "dddd"));
  Frame credit = frame(Kind::CREDIT, 6, "c1");
  credit.mutable_credit_body()->set_additional_credits(1);
  ch.write(credit);
  Frame ack = frame(Kind::ACK, 7, "c1");
  ack.mutable_ack_body()->set_acked_through_sequence(5);
  ch.write(ack);
  Frame checkpoint = frame(Kind::CHECKPOINT, 8, "c1");
  checkpoint.mutable_checkpoint_body()->set_checkpoint_data("offset=9");
  ch.write(checkpoint);
  replies = ch.replies(5);
  ASSERT_EQ(replies.size(), 5u);
  // Each reply carries the sequence of the frame it answers: the error for 4, the ack for 5 and
  // the checkpoint answer for 8. The CREDIT (6) and the client's ACK (7) get no reply.
  EXPECT_EQ(quor::testing::sequences_of(replies), (std::vector<std::uint64_t>{2, 3, 4, 5, 8}));
  for (const Frame& r : replies) EXPECT_EQ(r.session_id(), "c1");

  const auto view = status("c1");
  EXPECT_EQ(view.state(), "open");
  EXPECT_EQ(view.available_credits(), 1);
  // Frames 1..8 are all counted, the refused DATA 4 included. Bytes are only the accepted DATA
  // payloads, 2 + 3 + 4 = 9: neither the refused "c" nor the checkpoint data counts.
  EXPECT_EQ(view.frames_received(), 8u);
  EXPECT_EQ(view.frames_sent(), 5u);
  EXPECT_EQ(view.bytes_received(), 9u);
  EXPECT_EQ(view.acked_through_sequence(), 5u);
  EXPECT_EQ(view.replay_buffer_frames(), 5);
  v1::ListStreamsRequest list;
  list.set_node_id("node-1");
  // The listing is scoped by tenant as well as node: the same filter under "other" finds nothing.
  EXPECT_EQ(call(&v1::Stream::Stub::ListStreams, list).streams_size(), 1);
  EXPECT_EQ(call(&v1::Stream::Stub::ListStreams, list, "other").streams_size(), 0);

  // A half-close alone moves the session to "closing", not "closed".
  EXPECT_TRUE(ch.finish().ok());
  EXPECT_EQ(status("c1").state(), "closing");
}

TEST_F(StreamsE2e, CancelStreamEndsEveryFollowerAndACancelFrameEndsTheChannel) {
  Channel ch(*stub_);
  ch.write(open_frame("c2", 5));
  ch.write(data_frame(2, "c2", "x"));
  ASSERT_EQ(ch.replies(1).size(), 1u);
  // Resuming from 0 replays DATA 2 and watching from 1 sees its event; both wait for that item so
  // they are live followers when the cancel comes.
  auto frames = resume("c2", 0);
  auto events = watch("c2", 1);
  ASSERT_TRUE(frames->wait_for([](const Frames& f) { return f.size() == 1; }));
  ASSERT_TRUE(events->wait_for([](const Events& e) { return e.size() == 1; }));

  v1::CancelStreamRequest cancel;
  cancel.set_session_id("c2");
  cancel.set_reason("operator");
  // The operator's cancel ends both followers with an OK status and a DONE item whose summary
  // carries the reason.
  EXPECT_EQ(call(&v1::Stream::Stub::CancelStream, cancel).state(), "closed");
  const auto frames_end = frames->wait_status();
  const auto events_end = events->wait_status();
  ASSERT_TRUE(frames_end && events_end);
  EXPECT_TRUE(frames_end->ok());
  EXPECT_TRUE(events_end->ok());
  EXPECT_EQ(frames->items().back().type(), Kind::DONE);
  EXPECT_EQ(frames->items().back().done_body().summary().at("reason"), "operator");
  EXPECT_EQ(events->items().back().event_type(), "done");
  EXPECT_EQ(status("c2").state(), "closed");

  // The channel itself goes on until the client cancels in band.
  Frame in_band = frame(Kind::CANCEL, 3, "c2");
  in_band.mutable_cancel_body()->set_reason("done here");
  in_band.mutable_cancel_body()->set_cleanup_deadline_ms(5000);
  // The session is already closed, yet the channel still answers this CANCEL with DONE (after the
  // ACK for 2) and then ends OK.
  ch.write(in_band);
  const Frames replies = ch.replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].type(), Kind::DONE);
  EXPECT_EQ(replies[1].done_body().summary().at("cleanup_deadline_ms"), "5000");
  EXPECT_TRUE(ch.wait_end().ok());
}

TEST_F(StreamsE2e, ResumeReplaysWhatTheClientMissedThenFollowsLiveFrames) {
  Channel ch(*stub_);
  ch.write(open_frame("c3", 10));
  for (std::uint64_t seq = 2; seq <= 5; ++seq) ch.write(data_frame(seq, "c3", "d"));
  ASSERT_EQ(ch.replies(4).size(), 4u);

  // Waiting for the two replayed frames first ensures 6 and 7 reach this follower live, not by
  // replay.
  auto resumed = resume("c3", 3);
  ASSERT_TRUE(resumed->wait_for([](const Frames& f) { return f.size() == 2; }));
  ch.write(data_frame(6, "c3", "live"));
  // The CANCEL's sequence 7 comes back to the follower as a DONE frame, closing the session.
  ch.write(frame(Kind::CANCEL, 7, "c3"));
  const auto end = resumed->wait_status();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ok()) << end->error_message();
  EXPECT_EQ(quor::testing::sequences_of(resumed->items()),
            (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(resumed->items().back().type(), Kind::DONE);
  EXPECT_TRUE(ch.wait_end().ok());

  // A closed session replays and ends at once.
  auto after = resume("c3", 5);
  const auto closed_end = after->wait_status();
  ASSERT_TRUE(closed_end && closed_end->ok());
  EXPECT_EQ(quor::testing::sequences_of(after->items()), (std::vector<std::uint64_t>{6, 7}));
}

TEST_F(StreamsE2e, EventWatchFromASequenceThenLiveUntilTheTerminalEvent) {
  Channel ch(*stub_);
  ch.write(open_frame("c4", 10));
  ch.write(data_frame(2, "c4", "first"));
  ch.write(data_frame(3, "c4", "second"));
  Frame checkpoint = frame(Kind::CHECKPOINT, 4, "c4");
  checkpoint.mutable_checkpoint_body()->set_checkpoint_data("cp");
  ch.write(checkpoint);
  ASSERT_EQ(ch.replies(3).size(), 3u);

  auto events = watch("c4", 3);
  // Events 3 and 4 come by replay before any later frame is written, so 5 and 6 reach the watch
  // live.
  ASSERT_TRUE(events->wait_for([](const Events& e) { return e.size() == 2; }));
  ch.write(data_frame(5, "c4", "third"));
  Frame done = frame(Kind::DONE, 6, "c4");
  (*done.mutable_done_body()->mutable_summary())["rows"] = "3";
  ch.write(done);
  const auto end = events->wait_status();
  ASSERT_TRUE(end && end->ok());
  const Events seen = events->items();
  EXPECT_EQ(quor::testing::sequences_of(seen), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(seen[0].payload(), "second");
  EXPECT_EQ(seen[1].event_type(), "checkpoint");
  EXPECT_EQ(seen[3].metadata().at("rows"), "3");
  EXPECT_TRUE(seen[3].terminal());
  EXPECT_TRUE(ch.wait_end().ok());
  EXPECT_EQ(status("c4").state(), "closed");
}

TEST_F(StreamsE2e, EncryptedDataIsOpenedWithTheNegotiatedSessionKey) {
  SessionKey session;
  ASSERT_NO_FATAL_FAILURE(negotiate_session_key(runtime_->channel(), "acme", &session));
  const std::string& key = session.key;
  // The AAD given to the seal, "req-c5", is also set as the request id of the OPEN envelope below;
  // the same string is on both sides of the seal.
  const std::string nonce(12, '\x07');
  const auto sealed =
      security::aead_seal(security::AeadAlgorithm::kAes256Gcm, key, nonce, "plain text", "req-c5");
  security::EncryptedPayload payload;
  // The same value is set as the content envelope's `encryption` on OPEN, and the session id as
  // the key id on both.
  payload.algorithm = 1;
  payload.key_id = session.id;
  payload.nonce = nonce;
  payload.ciphertext = sealed.ciphertext;
  payload.auth_tag = sealed.tag;
  payload.aad = "req-c5";
  const std::string bytes = security::encode_encrypted_payload(payload);

  Channel ch(*stub_);
  Frame open = open_frame("c5", 5);
  open.mutable_open_body()->mutable_envelope()->set_request_id("req-c5");
  open.mutable_open_body()->mutable_content_envelope()->set_encryption(1);
  open.mutable_open_body()->mutable_content_envelope()->set_key_id(session.id);
  ch.write(open);
  ch.write(data_frame(2, "c5", bytes));
  // A plain payload on an encrypted session is refused with a terminal error, which ends the call,
  // so only two replies come: the ACK for 2 and this error.
  ch.write(data_frame(3, "c5", "not sealed"));
  const Frames replies = ch.replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type(), Kind::ACK);
  EXPECT_EQ(replies[1].error_body().error_code(), "QUOR_ENCRYPTED_PAYLOAD_INVALID");
  EXPECT_TRUE(replies[1].error_body().terminal());
  EXPECT_TRUE(ch.wait_end().ok());

  // The session has ended, so this watch replays and ends. Its first event holds the opened
  // plaintext, not the sealed bytes.
  auto events = watch("c5", 1);
  ASSERT_TRUE(events->wait_status());
  ASSERT_FALSE(events->items().empty());
  EXPECT_EQ(events->items()[0].payload(), "plain text");
}

TEST_F(StreamsE2e, RefusalsInBandAndByStatus) {
  Channel first_data(*stub_);
  // DATA as the first frame, with no OPEN, is refused in band and then the call ends with an OK
  // status.
  first_data.write(data_frame(1, "c6", "x"));
  const Frames replies = first_data.replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error_body().error_code(), "QUOR_STREAM_OPEN_REQUIRED");
  EXPECT_TRUE(first_data.wait_end().ok());

  Channel ch(*stub_);
  ch.write(open_frame("c7", 1));
  // An ACK reusing the OPEN's sequence 1 is refused, and the error ends the call.
  ch.write(frame(Kind::ACK, 1, "c7"));  // sequence not increasing
  const Frames ended = ch.replies(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].error_body().error_code(), "QUOR_STREAM_SEQUENCE_NON_MONOTONIC");
  EXPECT_TRUE(ch.wait_end().ok());

  auto foreign_resume = resume("c7", 0, "other");
  const auto denied = foreign_resume->wait_status();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied->error_message(), "resource tenant scope mismatch");
  auto unknown_watch = watch("nope", 0);
  const auto missing = unknown_watch->wait_status();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_code(), grpc::StatusCode::NOT_FOUND);
  v1::GetStreamStatusRequest r;
  r.set_session_id("c7");
  // A status lookup by another tenant comes back in the reply's error, while the streaming calls
  // above fail with a gRPC status.
  EXPECT_EQ(call(&v1::Stream::Stub::GetStreamStatus, r, "other").error().code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");
}

// The replay lists of a session keep to a byte budget: with the largest frames a session may
// ask for, the oldest go once 64 MiB of payload is kept, gone for every follower.
TEST_F(StreamsE2e, LargeFramesKeepAsManyAsTheByteBudgetHolds) {
  // 2 MiB each: 40 frames make 80 MiB. A 64 MiB budget keeps 64 / 2 = 32 of them, so the 8 oldest,
  // 2..9, go.
  constexpr std::int32_t kLargest = 2 * 1024 * 1024;
  Channel ch(*stub_);
  // Forty credits let every DATA frame through, so each gets one ACK and the replay lists receive
  // all of them.
  Frame open = open_frame("big", 40);
  open.mutable_open_body()->set_max_frame_size(kLargest);
  ch.write(open);
  for (std::uint64_t seq = 2; seq <= 41; ++seq) {
    // Each payload is filled with its own sequence as a byte, so the first kept event can be
    // recognised by content.
    ASSERT_TRUE(ch.write(data_frame(seq, "big", std::string(kLargest, static_cast<char>(seq)))));
  }
  ch.write(frame(Kind::DONE, 42, "big"));
  ASSERT_EQ(ch.replies(40).size(), 40u);
  EXPECT_TRUE(ch.wait_end().ok());

  auto events = watch("big", 1);
  const auto end = events->wait_status();
  ASSERT_TRUE(end && end->ok());
  const Events kept = events->items();
  // 32 frames of 2 MiB fill the budget: 10..41, then the closing event.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t seq = 10; seq <= 42; ++seq) expected.push_back(seq);
  EXPECT_EQ(quor::testing::sequences_of(kept), expected);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front().payload(), std::string(kLargest, static_cast<char>(10)));
}

// With a short retention: a session whose channel ended, in band or dropped, answers as before
// for the retention and then as an unknown session; a channel still open keeps its session.
class StreamRetentionE2e : public StreamsE2e {
 protected:
  // Replaces the base `SetUp` entirely, so one runtime starts, with a one-second retention.
  void SetUp() override {
    RuntimeOptions options;
    options.env["QUOR_STREAM_RETENTION_MS"] = "1000";
    runtime_ = RuntimeProcess::start(std::move(options));
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::Stream::NewStub(runtime_->channel());
  }

  // Returns the code from the reply body, where a refused lookup puts its error.
  std::string status_error(const std::string& id) {
    v1::GetStreamStatusRequest r;
    r.set_session_id(id);
    return call(&v1::Stream::Stub::GetStreamStatus, r).error().code();
  }
};

TEST_F(StreamRetentionE2e, EndedSessionsAnswerForTheRetentionThenAsUnknown) {
  Channel live(*stub_);
  live.write(open_frame("live", 5));
  live.write(data_frame(2, "live", "x"));
  ASSERT_EQ(live.replies(1).size(), 1u);
  {
    // Leaving this scope cancels the call without a half-close or DONE, so the session ends by the
    // channel being dropped.
    Channel dropped(*stub_);
    dropped.write(open_frame("dropped", 5));
    dropped.write(data_frame(2, "dropped", "x"));
    ASSERT_EQ(dropped.replies(1).size(), 1u);
  }
  Channel done(*stub_);
  done.write(open_frame("done", 5));
  done.write(data_frame(2, "done", "x"));
  // This session ends in band instead.
  done.write(frame(Kind::DONE, 3, "done"));
  ASSERT_EQ(done.replies(1).size(), 1u);
  EXPECT_TRUE(done.wait_end().ok());

  // Right after the end both are still there.
  auto replay = resume("done", 0);
  const auto replayed = replay->wait_status();
  ASSERT_TRUE(replayed && replayed->ok());
  // The replay holds only DATA 2; the DONE the client sent is not among the replayed frames.
  EXPECT_EQ(quor::testing::sequences_of(replay->items()), (std::vector<std::uint64_t>{2}));
  const auto closing = std::chrono::steady_clock::now();
  bool gone = false;
  // Removal is polled, every 100 ms for up to 10 s, since the one-second retention sets only how
  // long a session is kept, not the moment it is removed.
  while (!gone && std::chrono::steady_clock::now() - closing < std::chrono::seconds(10)) {
    gone = status_error("dropped") == "QUOR_STREAM_NOT_FOUND" &&
           status_error("done") == "QUOR_STREAM_NOT_FOUND";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(gone) << "ended sessions were never removed";

  auto late_resume = resume("done", 0);
  const auto refused = late_resume->wait_status();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error_code(), grpc::StatusCode::NOT_FOUND);
  auto late_watch = watch("dropped", 1);
  const auto unwatched = late_watch->wait_status();
  ASSERT_TRUE(unwatched);
  EXPECT_EQ(unwatched->error_code(), grpc::StatusCode::NOT_FOUND);
  v1::CancelStreamRequest cancel;
  cancel.set_session_id("done");
  // CancelStream, like the status lookup, reports an unknown session in the reply body.
  EXPECT_EQ(call(&v1::Stream::Stub::CancelStream, cancel).error().code(), "QUOR_STREAM_NOT_FOUND");

  // The open channel outlived the retention and still serves its session.
  const auto listed = call(&v1::Stream::Stub::ListStreams, v1::ListStreamsRequest{});
  ASSERT_EQ(listed.streams_size(), 1);
  EXPECT_EQ(listed.streams(0).session_id(), "live");
  live.write(data_frame(3, "live", "y"));
  ASSERT_EQ(live.replies(2).size(), 2u);
  // Open, 2 and 3: the session kept counting across the retention.
  EXPECT_EQ(status("live").frames_received(), 3u);
}

// The sweep sends no terminal item: a follower of a session it removes ends as a new call for the
// session would, including one that came before the id was reopened on another channel.
TEST_F(StreamRetentionE2e, FollowersOfARemovedSessionEndAsAnUnknownSession) {
  {
    Channel dropped(*stub_);
    dropped.write(open_frame("gone", 5));
    dropped.write(data_frame(2, "gone", "x"));
    ASSERT_EQ(dropped.replies(1).size(), 1u);
  }
  // Both followers attach to the dropped session before the sweep and wait for their first item,
  // so they are live when it is removed.
  auto frames = resume("gone", 0);
  auto events = watch("gone", 1);
  ASSERT_TRUE(frames->wait_for([](const Frames& f) { return f.size() == 1; }));
  ASSERT_TRUE(events->wait_for([](const Events& e) { return e.size() == 1; }));

  // The channels are held by pointer so they can be dropped at a chosen point with `reset`.
  auto first = std::make_unique<Channel>(*stub_);
  first->write(open_frame("again", 5));
  first->write(data_frame(2, "again", "x"));
  ASSERT_EQ(first->replies(1).size(), 1u);
  auto followed_before_reopen = watch("again", 1);
  ASSERT_TRUE(followed_before_reopen->wait_for([](const Events& e) { return e.size() == 1; }));
  auto second = std::make_unique<Channel>(*stub_);
  // The same id reopened on a second channel continues the session: the earlier watch later shows
  // 2 and then 3.
  second->write(open_frame("again", 5));
  second->write(data_frame(3, "again", "y"));
  ASSERT_EQ(second->replies(1).size(), 1u);
  first.reset();
  second.reset();

  const auto dropped_at = std::chrono::steady_clock::now();
  bool swept = false;
  while (!swept && std::chrono::steady_clock::now() - dropped_at < std::chrono::seconds(10)) {
    swept = status_error("gone") == "QUOR_STREAM_NOT_FOUND" &&
            status_error("again") == "QUOR_STREAM_NOT_FOUND";
    if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(swept) << "ended sessions were never removed";
  // A fresh call's end is the reference that every follower's end must match exactly.
  const std::optional<grpc::Status> new_call = watch("gone", 1)->wait_status();
  ASSERT_TRUE(new_call);
  EXPECT_EQ(new_call->error_code(), grpc::StatusCode::NOT_FOUND);
  // Each follower's end is read only now, after the sweep, and must be present.
  struct Follower {
    const char* name;
    std::optional<grpc::Status> end;
  } followers[] = {
      {"resume", frames->wait_status()},
      {"watch", events->wait_status()},
      {"watch before reopen", followed_before_reopen->wait_status()},
  };
  for (const Follower& f : followers) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.end) << "still open after its session was removed";
    EXPECT_EQ(f.end->error_code(), new_call->error_code());
    EXPECT_EQ(f.end->error_message(), new_call->error_message());
    EXPECT_EQ(f.end->error_message(), "stream not found");
  }
  EXPECT_EQ(quor::testing::sequences_of(followed_before_reopen->items()),
            (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
}  // namespace quor::testing
