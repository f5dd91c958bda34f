// GetStreamStatus, CancelStream, ListStreams and GrantCredit: a session seen and changed from
// outside its own channel, which learns of the changes only through the shared record.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "runtime/sync/broadcast.h"
#include "services/common/opening.h"
#include "services/stream/stream.h"
#include "services/stream/stream_records.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::stream {

namespace {

// The code and text every not-found refusal in this file uses, whichever method is asking; the
// error is built as not retryable.
constexpr std::string_view kCodeNotFound = "QUOR_STREAM_NOT_FOUND";
constexpr std::string_view kTextNotFound = "stream not found";

v1::Error not_found() { return error_new(kCodeNotFound, std::string(kTextNotFound), false); }

// What a session-naming method finds under the id: nothing, a refusal, or the session's result.
template <typename T>
struct Found {
  // Set when the id has no session or the envelope's tenant does not own it; in both cases value
  // stays default-constructed and fn never runs.
  std::optional<v1::Error> error;
  T value{};
};

// Runs `fn(StreamSession&)` under the entry's write guard when the session exists and the
// envelope's tenant owns it.
template <typename T, typename Fn>
Found<T> with_session(StreamState& state, const std::string& session_id,
                      const v1::Envelope* envelope, Fn&& fn) {
  // The existence check, the tenant check and fn all run in one with_entry callback, so they see
  // the same record with no other writer in between. fn's result is copied out through Found.
  return state.streams.with_entry(session_id, [&](StreamSession* session) {
    Found<T> found;
    if (session == nullptr) {
      found.error = not_found();
    } else if (auto refusal = ensure_tenant_scope(session->tenant_id, envelope)) {
      found.error = std::move(*refusal);
    } else {
      found.value = fn(*session);
    }
    return found;
  });
}

// What CancelStream publishes once the entry is released.
struct Closing {
  // Built under the entry but broadcast only after with_entry has returned, so no send happens
  // inside the entry's callback.
  v1::StreamFrame frame;
  StreamEvent event;
};

}  // namespace

asio::awaitable<Outcome<v1::GetStreamStatusResponse>> handle_get_stream_status(
    const RuntimeContext& ctx, v1::GetStreamStatusRequest request, OperationContext& call) {
  v1::GetStreamStatusResponse reply;
  // The opening's result is not checked here; the only refusals come from the record lookup below,
  // through ensure_tenant_scope on the session's own tenant.
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  std::optional<v1::StreamStatusView> view;
  std::optional<v1::Error> error;
  // Read access is enough because only a snapshot view is taken. Each branch sets exactly one of
  // error and view, which the check after the call relies on.
  ctx.state->stream->streams.with_entry_read(request.session_id(), [&](const StreamSession* s) {
    if (s == nullptr) {
      error = not_found();
    } else if (auto refusal = ensure_tenant_scope(s->tenant_id, opening.envelope)) {
      error = std::move(*refusal);
    } else {
      view = session_view(request.session_id(), *s);
    }
  });
  if (error) {
    *reply.mutable_error() = std::move(*error);
  } else {
    *reply.mutable_status() = std::move(*view);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::CancelStreamResponse>> handle_cancel_stream(
    const RuntimeContext& ctx, v1::CancelStreamRequest request, OperationContext& call) {
  v1::CancelStreamResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  StreamState& state = *ctx.state->stream;
  // The same bound the channel loop uses for its window, applied to the two appends made here; a
  // configured 0 becomes 1.
  const std::uint64_t limit =
      replay_window_limit(ctx.state->config.stream_max_replay_window_frames);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string& session_id = request.session_id();

  auto found = with_session<std::optional<Closing>>(
      state, session_id, opening.envelope, [&](StreamSession& session) -> std::optional<Closing> {
        // An already-closed session yields nullopt, so nothing is appended or broadcast, yet the
        // reply below still reports closed; this is why a repeat cancel changes nothing.
        if (session.state == kStreamClosed) return std::nullopt;
        session.state = kStreamClosed;
        // Above every sequence the session published, so that every follower forwards the
        // closing frame and event and ends.
        const std::uint64_t sequence =
            std::max({session.frames_sent + session.frames_received, session.acked_through_sequence,
                      session.published_through_sequence}) +
            1;
        // Raised so a later record_event or a second cancel compares against the closing sequence.
        session.published_through_sequence = sequence;
        Closing closing;
        closing.frame = make_frame(v1::StreamFrameKind::DONE, sequence);
        closing.frame.set_session_id(session_id);
        auto& summary = *closing.frame.mutable_done_body()->mutable_summary();
        summary["status"] = "cancelled";
        summary["reason"] = request.reason().empty() ? "cancelled" : request.reason();
        // Kept in sent_frames so a ResumeStream replay after the client's last frame also delivers
        // the DONE.
        session.sent_frames.append(closing.frame, limit);
        closing.event = done_event(sequence, summary, now);
        closing.event.set_session_id(session_id);
        // Appended under the same entry as the state change, so the record and its replay list
        // change together; live watchers get it from the send below.
        session.replay_events.append(closing.event, limit);
        return closing;
      });
  if (found.error) {
    *reply.mutable_error() = std::move(*found.error);
    co_return reply;
  }
  // Only the call that did the closing publishes; a closed session leaves value empty.
  if (found.value) {
    state.stream_frames_tx->send(std::move(found.value->frame));
    state.stream_events_tx->send(std::move(found.value->event));
  }
  // Reported as closed both when this call closed the session and when it was already closed.
  reply.set_state(std::string(kStreamClosed));
  co_return reply;
}

asio::awaitable<Outcome<v1::ListStreamsResponse>> handle_list_streams(
    const RuntimeContext& ctx, v1::ListStreamsRequest request, OperationContext& call) {
  v1::ListStreamsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // With Gate::tenant a failed opening returns the reply as open_call left it; on success
  // opening.tenant is the caller's tenant, used to filter below.
  if (!opening.ok()) co_return reply;
  // Zero or negative means no limit, since the stop condition needs limit > 0. With limit 2, the
  // second matching session makes streams_size 2 >= 2, the callback returns true and the walk
  // stops.
  const std::int32_t limit = request.limit();
  // The walk stops once the limit is reached.
  ctx.state->stream->streams.any_of_read([&](const std::string& id, const StreamSession& s) {
    // Returning false continues the walk; a session is added only if it is the caller's tenant's
    // and matches every non-empty filter.
    if (s.tenant_id != opening.tenant) return false;
    if (!request.node_id().empty() && s.node_id != request.node_id()) return false;
    if (!request.state().empty() && s.state != request.state()) return false;
    *reply.add_streams() = session_view(id, s);
    return limit > 0 && reply.streams_size() >= limit;
  });
  co_return reply;
}

asio::awaitable<Outcome<v1::GrantCreditResponse>> handle_grant_credit(
    const RuntimeContext& ctx, v1::GrantCreditRequest request, OperationContext& call) {
  v1::GrantCreditResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  struct Granted {
    std::int32_t credits = 0;
    bool closed = false;
  };
  // Negative grants count as zero, so this method never lowers credits; the channel's CREDIT frame
  // instead adds a signed value through saturating_add.
  const std::int32_t added = std::max(request.additional_credits(), 0);
  // The credits are reported with a tenant refusal too, so the owner check runs inside.
  std::int32_t current = 0;
  auto found = ctx.state->stream->streams.with_entry(
      request.session_id(), [&](StreamSession* session) -> Found<Granted> {
        Found<Granted> out;
        if (session == nullptr) {
          out.error = not_found();
          return out;
        }
        current = session->credits;
        if (auto refusal = ensure_tenant_scope(session->tenant_id, opening.envelope)) {
          out.error = std::move(*refusal);
          return out;
        }
        // A closed session gets no credit. closed is returned without an error, and the refusal is
        // built after the entry is released.
        if (session->state == kStreamClosed) {
          out.value.closed = true;
          return out;
        }
        // Summed in 64 bits and capped at the int32 maximum: 2147483000 plus 1000 gives
        // 2147484000, which is cut to 2147483647.
        const std::int64_t sum = static_cast<std::int64_t>(session->credits) + added;
        session->credits = static_cast<std::int32_t>(
            std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
        // Any positive balance reopens a flow-controlled session; a zero grant on an empty balance
        // leaves the state as it was.
        if (session->credits > 0) session->state = kStreamOpen;
        out.value.credits = session->credits;
        return out;
      });
  if (found.error) {
    *reply.mutable_error() = std::move(*found.error);
    // For a missing session current is still 0; for a tenant refusal it holds the balance read
    // before the check.
    reply.set_available_credits(current);
  } else if (found.value.closed) {
    *reply.mutable_error() =
        error_new("QUOR_STREAM_CLOSED", "cannot grant credit on a closed stream", false);
    // For a closed session current holds its unchanged balance.
    reply.set_available_credits(current);
  } else {
    reply.set_available_credits(found.value.credits);
  }
  co_return reply;
}

}  // namespace quor::runtime::stream
