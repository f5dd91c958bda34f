// The OpenStream session loop in-process: the opening phase, credits, acknowledgements and
// checkpoints, the in-band errors that leave the channel usable, the terminal conditions, and
// what the session publishes.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/security/crypto.h"
#include "runtime/security/payload_crypto.h"
#include "services/identity/session_keys.h"
#include "stream/stream_fixture.h"

namespace quor::testing {
namespace {

using runtime::StreamEvent;

// Largest signed 32-bit credit count; credit sums clamp here instead of wrapping.
constexpr std::int32_t kMaxCredits = std::numeric_limits<std::int32_t>::max();

class SessionLoopTest : public StreamFixture, public ::testing::Test {};

// Checks a server error frame: its code, its retry and terminal flags, and that it carries no
// context entries.
void expect_error(const Frame& f, const std::string& code, bool retryable, bool terminal) {
  EXPECT_EQ(f.type(), Kind::ERROR);
  EXPECT_EQ(f.error_body().error_code(), code);
  EXPECT_EQ(f.error_body().retryable(), retryable) << code;
  EXPECT_EQ(f.error_body().terminal(), terminal) << code;
  EXPECT_TRUE(f.error_body().context().empty());
}

TEST_F(SessionLoopTest, AnInvalidFirstFrameEndsTheChannelWithoutASession) {
  Frame no_body = frame(Kind::OPEN, 1);
  // A tenant of only spaces is handled as no tenant at all.
  Frame no_tenant = open_frame(1, "  ");
  struct Case {
    const char* name;
    Frame first;
    std::string code;
  } cases[] = {
      {"data first", data_frame(1, "x"), "QUOR_STREAM_OPEN_REQUIRED"},
      {"open without body", no_body, "QUOR_STREAM_OPEN_BODY_REQUIRED"},
      {"no tenant", no_tenant, "QUOR_UNAUTHENTICATED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    // Subscribed before the run, so any frame the session published would be seen; none must be.
    auto frames_seen = f.streams().stream_frames_tx->subscribe();
    // A valid open follows the bad first frame. A taken() of 1 shows the loop stops after the
    // first, so this open is never read.
    ScriptSource source({c.first, open_frame(1, "acme", 2)});
    const auto replies = f.run(source);
    ASSERT_EQ(replies.size(), 1u);
    expect_error(replies[0], c.code, false, true);
    // The error reply still carries the frame's session id, although no record was created.
    EXPECT_EQ(replies[0].session_id(), "s1");
    EXPECT_EQ(source.taken(), 1u);
    EXPECT_FALSE(f.session());
    EXPECT_TRUE(take_pending<Frame>(frames_seen).empty());
  }
}

TEST_F(SessionLoopTest, AnOpenUnderAnotherTenantsIdIsRefusedAndTheOwnTenantsReplaces) {
  // acme opens s1 with 3 credits; the next run reuses the same session id under another tenant.
  run({open_frame(3, "acme")});
  // The refusal is terminal and leaves acme's record as it was, both tenant and credits.
  const auto refused = run({open_frame(7, "other")});
  ASSERT_EQ(refused.size(), 1u);
  expect_error(refused[0], "QUOR_FORBIDDEN_TENANT_SCOPE", false, true);
  EXPECT_EQ(session()->tenant_id, "acme");
  EXPECT_EQ(session()->credits, 3);

  // A repeated open by the owning tenant replaces the record without any reply and takes the new 7
  // credits.
  EXPECT_TRUE(run({open_frame(7, "acme")}).empty());
  EXPECT_EQ(session()->credits, 7);
}

TEST_F(SessionLoopTest, OpeningFillsTheRecordAndAFirstFrameWithoutIdGetsOne) {
  // An empty session id and no resume token in the first frame make the loop generate both.
  Frame open = open_frame(0, "acme", 0, "");
  open.mutable_open_body()->clear_resume_token();
  EXPECT_TRUE(run({open}).empty());
  std::string id;
  // The single record's key is the generated id.
  streams().streams.for_each_read(
      [&](const std::string& key, const runtime::StreamSession&) { id = key; });
  // Generated ids are 39 characters long and start with stream-.
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id.rfind("stream-", 0), 0u);
  const auto s = session(id);
  EXPECT_EQ(s->state, "closing");  // the client only half-closed
  EXPECT_EQ(s->credits, 0);
  EXPECT_EQ(s->node_id, "node-1");
  EXPECT_EQ(s->function_name, "ingest");
  EXPECT_EQ(s->resume_token.rfind("resume-", 0), 0u);
  EXPECT_EQ(s->frames_received, 1u);
  EXPECT_EQ(s->created_at_unix_ms, clock->now_unix_ms());
}

TEST_F(SessionLoopTest, CreditsAreSpentByDataAndAddedBySaturatingCreditFrames) {
  auto events = streams().stream_events_tx->subscribe();
  // Open grants 1 credit. Data at 2 spends it and gets ACK 2. Data at 3 finds 0 and is refused,
  // retryable and not terminal. Credit at 4 adds 5 without a reply, and data at 5 spends one,
  // leaving 4.
  const auto replies = run({open_frame(1), data_frame(2, std::string(10, 'a')), data_frame(3, "b"),
                            credit_frame(4, 5), data_frame(5, "c")});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].type(), Kind::ACK);
  EXPECT_EQ(replies[0].sequence(), 2u);
  EXPECT_EQ(replies[0].ack_body().acked_through_sequence(), 2u);
  expect_error(replies[1], "QUOR_STREAM_CREDIT_REQUIRED", true, false);
  EXPECT_EQ(replies[1].sequence(), 3u);
  EXPECT_EQ(replies[2].type(), Kind::ACK);
  const auto s = session();
  EXPECT_EQ(s->credits, 4);
  // 10 bytes from the first data frame plus 1 from the last; the refused frame's byte is not
  // counted.
  EXPECT_EQ(s->bytes_received, 11u);
  EXPECT_EQ(s->frames_received, 5u);
  // Three replies, two ACKs and the refusal, each counted and kept for replay.
  EXPECT_EQ(s->frames_sent, 3u);
  EXPECT_EQ(s->sent_frames.size(), 3u);
  const auto published = take_pending<StreamEvent>(events);
  ASSERT_EQ(published.size(), 3u);  // two data events and the refusal's error event
  EXPECT_EQ(published[0].event_type(), "data");
  EXPECT_EQ(published[0].payload(), std::string(10, 'a'));
  // A data frame with no content envelope is published with the octet-stream type.
  EXPECT_EQ(published[0].content_type(), "application/octet-stream");
  EXPECT_EQ(published[1].event_type(), "error");
  EXPECT_FALSE(published[1].terminal());

  // The sum saturates at both ends of the signed 32-bit range.
  constexpr std::int32_t kMinCredits = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::vector<std::int32_t> grants;
    std::int32_t credits;
  } cases[] = {
      {{kMaxCredits, kMaxCredits}, kMaxCredits},
      {{-2}, -1},
      {{kMinCredits, -5}, kMinCredits},
  };
  for (const Case& c : cases) {
    StreamFixture f;
    std::vector<Frame> script{open_frame(1)};
    // Credit frames take sequences 2, 3 and so on after the open at 1, so sequences keep
    // increasing.
    for (std::int32_t g : c.grants) script.push_back(credit_frame(script.size() + 1, g));
    // Credit frames are never answered.
    EXPECT_TRUE(f.run(script).empty());
    EXPECT_EQ(f.session()->credits, c.credits);
  }
}

TEST_F(SessionLoopTest, WithoutCreditDataIsRefusedAndTheStateFollowsTheCredits) {
  // 1 credit minus 2 leaves -1. The data frame finds no credit, is refused without ending the
  // channel, and its byte is not counted.
  const auto replies = run({open_frame(1), credit_frame(2, -2), data_frame(3, "x")});
  ASSERT_EQ(replies.size(), 1u);
  expect_error(replies[0], "QUOR_STREAM_CREDIT_REQUIRED", true, false);
  EXPECT_EQ(session()->credits, -1);
  EXPECT_EQ(session()->bytes_received, 0u);
}

TEST_F(SessionLoopTest, InBandErrorsLeaveTheChannelUsable) {
  Frame bare_credit = frame(Kind::CREDIT, 2);
  Frame bare_ack = frame(Kind::ACK, 2);
  Frame bare_checkpoint = frame(Kind::CHECKPOINT, 2);
  // Each case is followed by a checkpoint at 3. Its ACK, the unchanged credit of 1 and the closing
  // state show the bad frame neither ended the channel nor spent credit. A second open and a
  // missing body are not retryable; RESUME, the unknown types 0, 12 and -1, and an oversized
  // payload are.
  struct Case {
    const char* name;
    Frame sent;
    std::string code;
    bool retryable;
  } cases[] = {
      {"second open", open_frame(1, "acme", 2), "QUOR_STREAM_ALREADY_OPEN", false},
      {"credit without body", bare_credit, "QUOR_STREAM_CREDIT_BODY_REQUIRED", false},
      {"ack without body", bare_ack, "QUOR_STREAM_ACK_BODY_REQUIRED", false},
      {"checkpoint without body", bare_checkpoint, "QUOR_STREAM_CHECKPOINT_BODY_REQUIRED", false},
      {"resume", frame(Kind::RESUME, 2), "QUOR_STREAM_RESUME_NOT_ALLOWED", true},
      {"type 0", frame(static_cast<Kind>(0), 2), "QUOR_STREAM_FRAME_UNSUPPORTED", true},
      {"type 12", frame(static_cast<Kind>(12), 2), "QUOR_STREAM_FRAME_UNSUPPORTED", true},
      {"type -1", frame(static_cast<Kind>(-1), 2), "QUOR_STREAM_FRAME_UNSUPPORTED", true},
      {"too large", data_frame(2, std::string(262145, 'x')), "QUOR_STREAM_FRAME_TOO_LARGE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    const auto replies = f.run({open_frame(1), c.sent, checkpoint_frame(3, "cp", 0)});
    ASSERT_EQ(replies.size(), 2u);
    expect_error(replies[0], c.code, c.retryable, false);
    EXPECT_EQ(replies[0].sequence(), 2u);
    EXPECT_EQ(replies[1].type(), Kind::ACK);
    EXPECT_EQ(f.session()->state, "closing");
    EXPECT_EQ(f.session()->credits, 1);
  }
  // 262145 bytes is one over the 262144 limit named in the message.
  const auto too_large = run({open_frame(1), data_frame(2, std::string(262145, 'x'))});
  EXPECT_EQ(too_large[0].error_body().error_message(),
            "frame payload exceeds max_frame_size=262144");
}

// Every case ends in state closed with the checkpoint at 100 unread. A sequence equal to the
// previous one is refused like a falling one, so sequences must strictly increase. A client ERROR
// with no body counts as terminal and is reported as QUOR_STREAM_ERROR.
TEST_F(SessionLoopTest, TerminalConditionsCloseTheSessionAndStopReading) {
  Frame client_error = frame(Kind::ERROR, 2);
  client_error.mutable_error_body()->set_error_code("E_CLIENT");
  client_error.mutable_error_body()->set_terminal(true);
  struct Case {
    const char* name;
    std::vector<Frame> script;
    std::vector<std::string> reply_codes;  // "" for a reply that is not an error
    // The error code of the terminal event, "" for a done event; none after a sequence error,
    // which is a direct error.
    std::optional<std::string> event_code;
  } cases[] = {
      {"data without body",
       {open_frame(1), frame(Kind::DATA, 2)},
       {"QUOR_STREAM_DATA_BODY_REQUIRED"},
       "QUOR_STREAM_DATA_BODY_REQUIRED"},
      {"repeated sequence",
       {open_frame(1), checkpoint_frame(2, "", 0), checkpoint_frame(2, "", 0)},
       {"", "QUOR_STREAM_SEQUENCE_NON_MONOTONIC"},
       std::nullopt},
      {"falling sequence",
       {open_frame(1), checkpoint_frame(5, "", 0), checkpoint_frame(4, "", 0)},
       {"", "QUOR_STREAM_SEQUENCE_NON_MONOTONIC"},
       std::nullopt},
      {"client done", {open_frame(1), frame(Kind::DONE, 2)}, {}, ""},
      {"client terminal error", {open_frame(1), client_error}, {}, "E_CLIENT"},
      {"client error without body",
       {open_frame(1), frame(Kind::ERROR, 2)},
       {},
       "QUOR_STREAM_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    auto events = f.streams().stream_events_tx->subscribe();
    std::vector<Frame> script = c.script;
    script.push_back(checkpoint_frame(100, "", 0));  // never read
    ScriptSource source(script);
    const auto replies = f.run(source);
    // The loop stops right after the terminal frame, so only the appended checkpoint is left
    // untaken.
    EXPECT_EQ(source.taken(), script.size() - 1);
    ASSERT_EQ(replies.size(), c.reply_codes.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (c.reply_codes[i].empty()) {
        EXPECT_EQ(replies[i].type(), Kind::ACK);
      } else {
        // Each error reply here is terminal and not retryable.
        expect_error(replies[i], c.reply_codes[i], false, true);
      }
    }
    EXPECT_EQ(f.session()->state, "closed");
    const auto published = take_pending<StreamEvent>(events);
    ASSERT_FALSE(published.empty());
    if (!c.event_code) {
      // No event, not counted, not kept.
      EXPECT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].event_type(), "checkpoint");
      EXPECT_EQ(f.session()->frames_sent, 1u);
      EXPECT_EQ(f.session()->sent_frames.size(), 1u);
      continue;
    }
    // The last published event is the terminal one; it carries the error code, or an empty code
    // for a client DONE.
    EXPECT_TRUE(published.back().terminal());
    EXPECT_EQ(published.back().error_code(), *c.event_code);
  }
}

TEST_F(SessionLoopTest, CancelIsAnsweredWithASummaryAndEndsTheChannel) {
  // A reason and a deadline are echoed back as text, a negative deadline included. With no body
  // the reason becomes "cancelled" and the deadline "0", in the summary and in the event's
  // metadata alike.
  struct Case {
    const char* name;
    bool body;
    std::string reason;
    std::int32_t deadline;
    std::string expected_reason;
    std::string expected_deadline;
  } cases[] = {
      {"with reason", true, "user left", 5000, "user left", "5000"},
      {"empty reason", true, "", -30, "", "-30"},
      {"no body", false, "", 0, "cancelled", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    auto events = f.streams().stream_events_tx->subscribe();
    Frame cancel = frame(Kind::CANCEL, 2);
    if (c.body) {
      cancel.mutable_cancel_body()->set_reason(c.reason);
      cancel.mutable_cancel_body()->set_cleanup_deadline_ms(c.deadline);
    }
    // The DONE reply takes the cancel frame's sequence 2, and the trailing checkpoint gets no
    // reply, so the loop stopped at the cancel.
    const auto replies = f.run({open_frame(1), cancel, checkpoint_frame(3, "", 0)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type(), Kind::DONE);
    EXPECT_EQ(replies[0].sequence(), 2u);
    const auto& summary = replies[0].done_body().summary();
    EXPECT_EQ(summary.at("status"), "cancelled");
    EXPECT_EQ(summary.at("reason"), c.expected_reason);
    EXPECT_EQ(summary.at("cleanup_deadline_ms"), c.expected_deadline);
    EXPECT_EQ(f.session()->state, "closed");
    const auto published = take_pending<StreamEvent>(events);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event_type(), "done");
    EXPECT_TRUE(published[0].terminal());
    EXPECT_EQ(published[0].metadata().at("reason"), c.expected_reason);
  }
}

TEST_F(SessionLoopTest, ClientErrorsAndCheckpointsBecomeEvents) {
  // A non-terminal client error is published as an event without any reply, and the channel stays
  // open.
  Frame warning = frame(Kind::ERROR, 3);
  warning.mutable_error_body()->set_error_code("E_SOFT");
  warning.mutable_error_body()->set_error_message("slow consumer");
  const std::int64_t now = clock->now_unix_ms();
  auto events = streams().stream_events_tx->subscribe();
  // Both checkpoints are acked; the second ACK covers through 4, past the client's error at 3.
  const auto replies = run({open_frame(1), checkpoint_frame(2, "state-a", now + 5000), warning,
                            checkpoint_frame(4, "state-b", now - 5000)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].ack_body().acked_through_sequence(), 4u);
  const auto published = take_pending<StreamEvent>(events);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].payload(), "state-a");
  // A checkpoint timestamp ahead of now is published as given, while one behind now (checkpoint 4)
  // is published as now.
  EXPECT_EQ(published[0].timestamp_unix_ms(), now + 5000);
  EXPECT_EQ(published[1].error_code(), "E_SOFT");
  // Client error events are published as text/plain.
  EXPECT_EQ(published[1].content_type(), "text/plain");
  EXPECT_FALSE(published[1].terminal());
  EXPECT_EQ(published[2].timestamp_unix_ms(), now);
  EXPECT_EQ(session()->state, "closing");
}

TEST_F(SessionLoopTest, EncryptedDataIsOpenedWithTheSessionKeyAndABadOneEndsTheChannel) {
  // Negotiates a session key through the identity handler with a fresh X25519 ephemeral key, so
  // the loop can find the key by its id.
  const auto initiator = runtime::security::x25519_generate();
  v1::NegotiateSessionKeyRequest negotiate;
  negotiate.set_initiator_node_id("a");
  negotiate.set_peer_node_id("b");
  negotiate.set_ephemeral_public(initiator.public_key);
  const auto key =
      call_unary(ctx, runtime::identity::handle_negotiate_session_key, std::move(negotiate));
  ASSERT_FALSE(key.has_error()) << key.error().message();

  // An open with 5 credits whose content envelope names the negotiated key; the payload is sealed
  // against this envelope and its request id.
  Frame open = open_frame(5);
  open.mutable_open_body()->mutable_envelope()->set_request_id("req-stream");
  v1::ContentEnvelope content;
  content.set_encryption(1);
  content.set_key_id(key.session_key_id());
  *open.mutable_open_body()->mutable_content_envelope() = content;
  const auto sealed = runtime::security::encrypt_response_payload(
      runtime::identity::session_key_lookup(ctx), "secret bytes", &open.open_body().envelope(),
      &content, "application/octet-stream");
  ASSERT_TRUE(sealed.ok());
  // The same ciphertext, but naming a key id that was never negotiated; opening it fails and ends
  // the channel.
  Frame wrong_key = data_frame(3, sealed.value.payload);
  wrong_key.mutable_data_body()->mutable_content_envelope()->set_encryption(1);
  wrong_key.mutable_data_body()->mutable_content_envelope()->set_key_id("session_key-none");

  auto events = streams().stream_events_tx->subscribe();
  const auto replies = run({open, data_frame(2, sealed.value.payload), wrong_key});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type(), Kind::ACK);
  EXPECT_EQ(replies[1].type(), Kind::ERROR);
  EXPECT_TRUE(replies[1].error_body().terminal());
  const auto published = take_pending<StreamEvent>(events);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published[0].payload(), "secret bytes");
  const auto s = session();
  EXPECT_EQ(s->bytes_received,
            2 * sealed.value.payload.size());  // the refused one spent its credit
  // 5 credits minus the two data frames.
  EXPECT_EQ(s->credits, 3);
  EXPECT_EQ(s->state, "closed");
}

TEST_F(SessionLoopTest, CancelStreamFromOutsideIsSeenByTheChannelOnlyThroughTheRecord) {
  ScriptSource source(
      {open_frame(1), credit_frame(2, 1), data_frame(3, "x"), frame(Kind::DONE, 4)});
  // The hook runs before the loop takes each frame. At index 1, just before the credit frame,
  // CancelStream closes the record from outside.
  source.before = [&](std::size_t i) -> asio::awaitable<void> {
    if (i == 1) {
      EXPECT_EQ(cancel("s1").state(), "closed");
    }
    co_return;
  };
  const auto replies = run(source);
  ASSERT_EQ(replies.size(), 2u);
  // The channel learns of the cancel only by reading the closed record, so the credit frame is
  // refused in-band and not as terminal.
  expect_error(replies[0], "QUOR_STREAM_CLOSED", false, false);
  // An accepted DATA frame reopens the record by its credits.
  EXPECT_EQ(replies[1].type(), Kind::ACK);
  // The open's 1 credit is spent by the data frame and the refused credit added nothing; the
  // client's DONE leaves the record closed.
  EXPECT_EQ(session()->credits, 0);
  EXPECT_EQ(session()->state, "closed");
}

TEST_F(SessionLoopTest, TheReplayListsKeepTheNegotiatedWindow) {
  struct Case {
    std::uint64_t limit;
    std::int32_t requested;
    std::size_t kept;
  } cases[] = {{512, 0, 512}, {512, 10, 10}, {512, 1000, 512}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    runtime::RuntimeConfig config;
    config.stream_max_replay_window_frames = c.limit;
    StreamFixture f(config);
    // 1000 credits, so none of the 600 data frames is refused and each gets an ACK.
    std::vector<Frame> script{open_frame(1000)};
    script.back().mutable_open_body()->set_max_replay_window_frames(c.requested);
    for (std::uint64_t seq = 2; seq <= 601; ++seq) script.push_back(data_frame(seq, "d"));
    EXPECT_EQ(f.run(script).size(), 600u);
    const auto s = f.session();
    ASSERT_EQ(s->sent_frames.size(), c.kept);
    ASSERT_EQ(s->replay_events.size(), c.kept);
    EXPECT_EQ(s->sent_frames.back().sequence(), 601u);
    // Only the newest entries survive, ending at 601; with kept 10 they start at 592.
    EXPECT_EQ(s->sent_frames.front().sequence(), 602u - c.kept);
    EXPECT_EQ(s->replay_events.front().sequence(), 602u - c.kept);
  }
}

}  // namespace
}  // namespace quor::testing
