// OpenStream: the session loop that serves one channel. The loop runs inside the call itself, so
// the call's bounded outbound queue is the session's client channel: a reply waits for room
// there, and the next frame is read only once the current one's reply has been queued.

#include <algorithm>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/security/payload_crypto.h"
#include "runtime/sync/broadcast.h"
#include "services/common/request.h"
#include "services/identity/session_keys.h"
#include "services/stream/stream.h"
#include "services/stream/stream_records.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::stream {

namespace {

using Frame = v1::StreamFrame;
using Kind = v1::StreamFrameKind;
using Source = RequestSource<Frame>;
using Sink = ServerSink<Frame>;

// The channel's own view of its session; the shared record holds the rest.
struct Channel {
  StreamState& state;
  security::SessionKeyLookup session_keys;
  std::uint64_t window_limit = 1;
  std::string session_id{};
  bool opened = false;
  bool terminated = false;
  std::optional<std::uint64_t> last_sequence{};
  std::int32_t max_frame_size = kDefaultMaxFrameSize;
  std::uint64_t window = 1;
  std::optional<v1::Envelope> envelope{};
  std::optional<v1::ContentEnvelope> content_envelope{};
  // When the frame being handled was taken in.
  std::int64_t now = 0;
  // At most one reply per client frame.
  std::optional<Frame> reply{};
};

// Runs fn(StreamSession&) on the session's record for one short step; nothing when it is gone.
template <typename Fn>
void update(Channel& ch, Fn&& fn) {
  ch.state.streams.with_entry(ch.session_id, [&](StreamSession* session) {
    if (session != nullptr) fn(*session);
  });
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  using Limits = std::numeric_limits<std::int32_t>;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{a} + b, Limits::min(), Limits::max()));
}

void reply_error(Channel& ch, std::string_view code, std::string message, bool retryable,
                 bool terminal) {
  ch.reply = error_frame(code, std::move(message), retryable, terminal);
}

// A terminal error sent straight to the client: never counted, kept or turned into an event.
Frame direct_error(const Channel& ch, std::uint64_t sequence, std::string_view code,
                   std::string message) {
  Frame frame = error_frame(code, std::move(message), false, true);
  frame.set_session_id(ch.session_id);
  frame.set_sequence(sequence);
  return frame;
}

// The first frame of the channel. Creates the session record and returns nothing, or returns the
// direct error that ends the channel.
std::optional<Frame> open_session(Channel& ch, const Frame& frame) {
  if (frame.type() != Kind::OPEN) {
    return direct_error(ch, frame.sequence(), "QUOR_STREAM_OPEN_REQUIRED",
                        "first stream frame must be OPEN");
  }
  if (!frame.has_open_body()) {
    return direct_error(ch, frame.sequence(), "QUOR_STREAM_OPEN_BODY_REQUIRED",
                        "OPEN frame requires open_body");
  }
  const v1::StreamOpenBody& body = frame.open_body();
  OpenSettings settings = open_settings(body, ch.window_limit);
  ch.max_frame_size = settings.max_frame_size;
  ch.window = settings.replay_window;
  if (body.has_envelope()) ch.envelope = body.envelope();
  if (body.has_content_envelope()) ch.content_envelope = body.content_envelope();
  const v1::Envelope* envelope = ch.envelope ? &*ch.envelope : nullptr;
  TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) {
    return direct_error(ch, frame.sequence(), tenant.error->code(), tenant.error->message());
  }

  StreamSession record;
  record.tenant_id = tenant.tenant;
  record.node_id = body.has_target() ? body.target().node_id() : std::string();
  record.state = std::string(settings.state);
  record.function_name = body.function_name();
  record.resume_token = std::move(settings.resume_token);
  record.credits = settings.credits;
  record.created_at_unix_ms = ch.now;
  record.updated_at_unix_ms = ch.now;
  // Another tenant's session under the same id is left alone; the caller's own is replaced.
  const std::optional<std::string> owner = ch.state.streams.with_entry_or_insert(
      ch.session_id, [] { return StreamSession{}; },
      [&](StreamSession& session) -> std::optional<std::string> {
        if (!session.tenant_id.empty() && session.tenant_id != record.tenant_id) {
          return session.tenant_id;
        }
        // A channel still serving the replaced record goes on counting against it, and the
        // followers of the id go on following the new record.
        record.live_channels = session.live_channels + 1;
        record.removed = session.removed;
        session = std::move(record);
        return std::nullopt;
      });
  if (owner) {
    const auto refusal = ensure_tenant_scope(*owner, envelope);
    return direct_error(ch, frame.sequence(), refusal->code(), refusal->message());
  }
  ch.opened = true;
  return std::nullopt;
}

void take_data(Channel& ch, Frame& frame) {
  if (!frame.has_data_body()) {
    reply_error(ch, "QUOR_STREAM_DATA_BODY_REQUIRED", "DATA frame requires data_body", false, true);
    return;
  }
  v1::StreamDataBody& body = *frame.mutable_data_body();
  const std::size_t size = body.payload().size();
  if (size > static_cast<std::size_t>(ch.max_frame_size)) {
    reply_error(ch, "QUOR_STREAM_FRAME_TOO_LARGE",
                "frame payload exceeds max_frame_size=" + std::to_string(ch.max_frame_size), true,
                false);
    return;
  }
  bool accepted = false;
  update(ch, [&](StreamSession& session) {
    if (session.credits <= 0) {
      session.state = kStreamFlowControlled;
      return;
    }
    accepted = true;
    --session.credits;
    session.bytes_received += size;
    session.state = session.credits == 0 ? kStreamFlowControlled : kStreamOpen;
  });
  if (!accepted) {
    reply_error(ch, "QUOR_STREAM_CREDIT_REQUIRED", "no available stream credits for data frame",
                true, false);
    return;
  }
  const v1::ContentEnvelope* content = body.has_content_envelope() ? &body.content_envelope()
                                       : ch.content_envelope       ? &*ch.content_envelope
                                                                   : nullptr;
  std::string plain;
  if (content == nullptr || content->encryption() == 0) {
    // A plain payload moves into its event as it came.
    plain = std::move(*body.mutable_payload());
  } else {
    security::Checked<std::string> opened = security::decrypt_request_payload(
        ch.session_keys, body.payload(), ch.envelope ? &*ch.envelope : nullptr, content);
    if (!opened.ok()) {
      // The credit stays spent.
      reply_error(ch, opened.error->code(), opened.error->message(), opened.error->retryable(),
                  true);
      return;
    }
    plain = std::move(opened.value);
  }
  StreamEvent event;
  event.set_sequence(frame.sequence());
  event.set_event_type("data");
  event.set_payload(std::move(plain));
  event.set_content_type(body.content_type().empty() ? "application/octet-stream"
                                                     : body.content_type());
  event.set_timestamp_unix_ms(ch.now);
  record_event(ch.state, ch.session_id, std::move(event), ch.window);
  ch.reply = make_frame(Kind::ACK, frame.sequence());
  ch.reply->mutable_ack_body()->set_acked_through_sequence(frame.sequence());
}

void take_credit(Channel& ch, const Frame& frame) {
  if (!frame.has_credit_body()) {
    reply_error(ch, "QUOR_STREAM_CREDIT_BODY_REQUIRED", "CREDIT frame requires credit_body", false,
                false);
    return;
  }
  bool closed = false;
  update(ch, [&](StreamSession& session) {
    if (session.state == kStreamClosed) {
      closed = true;
      return;
    }
    session.credits = saturating_add(session.credits, frame.credit_body().additional_credits());
    if (session.credits >= 1) session.state = kStreamOpen;
  });
  if (closed) {
    reply_error(ch, "QUOR_STREAM_CLOSED", "cannot grant credits on a closed stream", false, false);
  }
}

void take_cancel(Channel& ch, const Frame& frame) {
  update(ch, [](StreamSession& session) { session.state = kStreamClosing; });
  const bool has_body = frame.has_cancel_body();
  Frame done = make_frame(Kind::DONE, frame.sequence());
  auto& summary = *done.mutable_done_body()->mutable_summary();
  summary["status"] = "cancelled";
  summary["reason"] = has_body ? frame.cancel_body().reason() : "cancelled";
  summary["cleanup_deadline_ms"] =
      std::to_string(has_body ? frame.cancel_body().cleanup_deadline_ms() : 0);
  ch.reply = std::move(done);
}

void take_error(Channel& ch, const Frame& frame) {
  if (frame.has_error_body() && !frame.error_body().terminal()) {
    record_event(ch.state, ch.session_id, error_event(frame, ch.now), ch.window);
    return;
  }
  ch.terminated = true;
  update(ch, [](StreamSession& session) { session.state = kStreamClosed; });
  record_event(ch.state, ch.session_id, error_event(frame, ch.now), ch.window);
}

void take_done(Channel& ch, const Frame& frame) {
  ch.terminated = true;
  update(ch, [](StreamSession& session) { session.state = kStreamClosed; });
  record_event(ch.state, ch.session_id,
               done_event(frame.sequence(), frame.done_body().summary(), ch.now), ch.window);
}

void take_checkpoint(Channel& ch, Frame& frame) {
  if (!frame.has_checkpoint_body()) {
    reply_error(ch, "QUOR_STREAM_CHECKPOINT_BODY_REQUIRED",
                "CHECKPOINT frame requires checkpoint_body", false, false);
    return;
  }
  v1::StreamCheckpointBody& body = *frame.mutable_checkpoint_body();
  StreamEvent event;
  event.set_sequence(frame.sequence());
  event.set_event_type("checkpoint");
  event.set_payload(std::move(*body.mutable_checkpoint_data()));
  event.set_content_type("application/octet-stream");
  event.set_timestamp_unix_ms(std::max(body.timestamp_unix_ms(), ch.now));
  record_event(ch.state, ch.session_id, std::move(event), ch.window);
  ch.reply = make_frame(Kind::ACK, frame.sequence());
  ch.reply->mutable_ack_body()->set_acked_through_sequence(frame.sequence());
}

// Handles one frame of an opened channel; `just_opened` when it is the OPEN that opened it.
void take_frame(Channel& ch, Frame& frame, bool just_opened) {
  switch (frame.type()) {
    case Kind::OPEN:
      if (!just_opened) {
        reply_error(ch, "QUOR_STREAM_ALREADY_OPEN", "OPEN frame already processed", false, false);
      }
      return;
    case Kind::DATA:
      take_data(ch, frame);
      return;
    case Kind::CREDIT:
      take_credit(ch, frame);
      return;
    case Kind::ACK:
      if (!frame.has_ack_body()) {
        reply_error(ch, "QUOR_STREAM_ACK_BODY_REQUIRED", "ACK frame requires ack_body", false,
                    false);
        return;
      }
      update(ch, [&](StreamSession& session) {
        session.acked_through_sequence =
            std::max(session.acked_through_sequence, frame.ack_body().acked_through_sequence());
      });
      return;
    case Kind::CANCEL:
      take_cancel(ch, frame);
      return;
    case Kind::ERROR:
      take_error(ch, frame);
      return;
    case Kind::DONE:
      take_done(ch, frame);
      return;
    case Kind::RESUME:
      reply_error(ch, "QUOR_STREAM_RESUME_NOT_ALLOWED",
                  "use ResumeStream RPC for reconnection replay", true, false);
      return;
    case Kind::CHECKPOINT:
      take_checkpoint(ch, frame);
      return;
    default:
      reply_error(ch, "QUOR_STREAM_FRAME_UNSUPPORTED",
                  "unsupported frame type on OpenStream channel", true, false);
      return;
  }
}

// Keeps, publishes and sends the reply of the current frame.
asio::awaitable<void> send_reply(Channel& ch, Sink& sink) {
  if (!ch.reply || ch.terminated) co_return;
  Frame reply = std::move(*ch.reply);
  ch.reply.reset();
  reply.set_session_id(ch.session_id);
  const bool terminal = ends_stream(reply);
  Frame kept = reply;
  update(ch, [&](StreamSession& session) {
    ++session.frames_sent;
    session.updated_at_unix_ms = ch.now;
    if (reply.has_data_body()) session.bytes_sent += reply.data_body().payload().size();
    session.published_through_sequence =
        std::max(session.published_through_sequence, reply.sequence());
    session.sent_frames.append(std::move(kept), ch.window);
    if (terminal) session.state = kStreamClosed;
  });
  if (ch.state.stream_frames_tx->receiver_count() > 0) ch.state.stream_frames_tx->send(reply);
  if (reply.type() == Kind::ERROR) {
    StreamEvent event = error_event(reply, ch.now);
    if (event.terminal()) ch.terminated = true;
    record_event(ch.state, ch.session_id, std::move(event), ch.window);
  } else if (reply.type() == Kind::DONE) {
    ch.terminated = true;
    record_event(ch.state, ch.session_id,
                 done_event(reply.sequence(), reply.done_body().summary(), ch.now), ch.window);
  }
  // A client that has gone loses the reply; the loop goes on until its inbound side ends.
  co_await sink.write(std::move(reply));
  if (terminal) ch.terminated = true;
}

// The sequence rule: a violation closes the session and ends the channel after its direct error.
asio::awaitable<bool> sequence_ok(Channel& ch, const Frame& frame, Sink& sink) {
  if (!ch.last_sequence || frame.sequence() > *ch.last_sequence) {
    ch.last_sequence = frame.sequence();
    co_return true;
  }
  Frame error = direct_error(ch, frame.sequence(), "QUOR_STREAM_SEQUENCE_NON_MONOTONIC",
                             "stream frame sequence must be strictly increasing");
  update(ch, [&](StreamSession& session) {
    session.state = kStreamClosed;
    session.published_through_sequence =
        std::max(session.published_through_sequence, error.sequence());
  });
  ch.terminated = true;
  if (ch.state.stream_frames_tx->receiver_count() > 0) ch.state.stream_frames_tx->send(error);
  co_await sink.write(std::move(error));
  co_return false;
}

asio::awaitable<void> run_session(const RuntimeContext& ctx, Source& source, Sink& sink) {
  Channel ch{*ctx.state->stream, identity::session_key_lookup(ctx),
             replay_window_limit(ctx.state->config.stream_max_replay_window_frames)};
  ch.window = ch.window_limit;
  const auto executor = co_await asio::this_coro::executor;
  while (!ch.terminated) {
    Source::Item item = co_await source.read();
    // The end of the client's side and a broken inbound stream end the loop alike.
    if (!std::holds_alternative<Frame>(item)) break;
    Frame& frame = std::get<Frame>(item);
    if (ch.session_id.empty()) ch.session_id = session_id_from(frame);
    ch.now = ctx.clock->now_unix_ms();
    if (!co_await sequence_ok(ch, frame, sink)) break;
    const bool just_opened = !ch.opened;
    if (just_opened) {
      if (std::optional<Frame> refusal = open_session(ch, frame)) {
        ch.terminated = true;
        co_await sink.write(std::move(*refusal));
        break;
      }
    }
    update(ch, [&](StreamSession& session) {
      ++session.frames_received;
      session.updated_at_unix_ms = ch.now;
    });
    take_frame(ch, frame, just_opened);
    // A reply carries the sequence of the frame it answers.
    if (ch.reply) ch.reply->set_sequence(frame.sequence());
    co_await send_reply(ch, sink);
    if (ch.terminated) break;
    // One turn for the other tasks of this thread per frame. Deferred, the turn stays on this
    // thread behind the work already queued, instead of waking another thread for each frame.
    co_await asio::defer(executor, asio::use_awaitable);
  }
  if (!ch.opened) co_return;
  const std::int64_t ended_at = ctx.clock->now_unix_ms();
  update(ch, [&](StreamSession& session) {
    if (ch.terminated) {
      session.state = kStreamClosed;
    } else if (session.state != kStreamClosed) {
      session.state = kStreamClosing;
    }
    if (session.live_channels > 0 && --session.live_channels == 0) {
      session.ended_at_unix_ms = ended_at;
    }
  });
}

}  // namespace

asio::awaitable<Status> handle_open_stream(const RuntimeContext& ctx, Source& source,
                                           OperationContext& /*call*/, Sink& sink) {
  // A call that ends under the loop (client gone, shutdown) must still leave the record closing
  // or closed, so the end of the call is taken from the source and the sink, not thrown.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await run_session(ctx, source, sink);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return Status::OK;
}

}  // namespace quor::runtime::stream
