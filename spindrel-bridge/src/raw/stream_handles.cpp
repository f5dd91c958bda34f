/*
 * Manages long-lived stream handles. server_stream_open and bidi_stream_open build a CallPlan with
 * a setup window and a per-reply window. open_and_register then opens a pumped call under the
 * session gate and registers a StreamEntry, answering with its stream_handle. Later calls look the
 * entry up by handle: stream_next takes one item from the entry's item channel, and
 * bidi_stream_send queues one request against a per-entry budget. stream_close removes the entry.
 * An end or a failure seen by stream_next marks the entry done and removes it.
 */
#include "raw/stream_handles.h"

#include <chrono>
#include <utility>

#include "common/base64.h"
#include "common/raw_call_args.h"
#include "common/result_envelope.h"
#include "common/session_registry.h"
#include "raw/raw_call.h"
#include "raw/raw_frame.h"
#include "records/record.h"

namespace quor::bridge::raw {
namespace {

using Answer = Expected<nlohmann::json>;

// The default capacity for both chunk_buffer_size and request_buffer_size; a given 0 is raised to
// 1.
constexpr std::uint64_t kDefaultBufferSize = 64;
// One budget counts the initial requests and later sends together, so an open with 10 initial
// chunks leaves 4086 sends.
constexpr std::uint64_t kRequestBudget = 4096;
constexpr std::uint64_t kSendTimeoutMs = 30000;
// Waits beyond any representable deadline are bounded here instead (about a century).
constexpr std::chrono::hours kUnboundedWait{24 * 365 * 100};

// A wait with no representable limit, or one beyond the century bound, is clamped to that bound;
// 5000 gives 5 s.
std::chrono::milliseconds wait_duration(std::uint64_t ms) {
  auto limit = time_limit_from_ms(ms);
  if (!limit || *limit > kUnboundedWait) return kUnboundedWait;
  return *limit;
}

std::uint64_t buffer_size(const std::optional<std::uint64_t>& value) {
  if (!value) return kDefaultBufferSize;
  return *value == 0 ? 1 : *value;
}

// The windows of an open handle: the setup limit, then the pump's per-reply limit (the setup
// limit when chunk_timeout_ms is absent; a given 0 stays 0).
CallPlan stream_plan(std::string path, const records::Record& request, std::string setup_text,
                     std::string reply_text) {
  const std::uint64_t timeout_ms = effective_timeout_ms(request.unsigned_int("timeout_ms"));
  CallPlan plan;
  plan.path = std::move(path);
  plan.first_window = time_limit_from_ms(timeout_ms);
  plan.first_window_text = std::move(setup_text);
  // Unlike timeout_ms, chunk_timeout_ms does not go through effective_timeout_ms.
  plan.reply_window =
      time_limit_from_ms(request.unsigned_int("chunk_timeout_ms").value_or(timeout_ms));
  plan.reply_window_text = std::move(reply_text);
  return plan;
}

// Opens the planned call under the gate and registers its entry; `sender` is the request side
// of a bidirectional handle.
Answer open_and_register(const BridgeSession& session, SessionHandle session_handle,
                         const records::Record& request, CallPlan plan,
                         std::optional<RequestSender> sender, std::uint64_t initial_count,
                         std::string_view open_prefix, std::string error_prefix) {
  const auto metadata = request.text_map("metadata").value_or(std::map<std::string, std::string>{});
  // The item channel's capacity comes from chunk_buffer_size, and the pump stops reading while the
  // channel is full.
  auto items =
      std::make_shared<ItemChannel>(buffer_size(request.unsigned_int("chunk_buffer_size")));
  OpenedPump opened;
  {
    // The gate is held only while the call opens; it is released before the entry is built and
    // registered.
    auto gate = session.gate->lock();
    if (!gate) return Answer::failure(kGatePoisoned);
    // Closed while this open waited for the gate: its streams are gone, and this one never starts.
    if (session.closed.load()) return Answer::failure(session_not_found_text(session_handle));
    // enter() gives no ticket when the session no longer accepts calls, and that is reported as a
    // missing session.
    plan.ticket = session.calls->enter();
    if (!plan.ticket) return Answer::failure(session_not_found_text(session_handle));
    if (auto refused = prepare_call(*session.channel, metadata, plan.headers)) {
      return Answer::failure(std::string(open_prefix) + refused->text());
    }
    // Later stream failures carry error_prefix, for example "stream error: " followed by the
    // status text. Failures to open carry open_prefix instead.
    opened = open_pumped_call(session.channel, std::move(plan), items,
                              [prefix = std::move(error_prefix)](const CallStatus& status) {
                                return prefix + status.text();
                              });
  }
  if (opened.failure) return Answer::failure(std::string(open_prefix) + opened.failure->text());

  auto entry = std::make_shared<StreamEntry>();
  entry->runtime = session.runtime;
  entry->gate = session.gate;
  entry->abort_pump = opened.abort;
  entry->wait_pump_finished = opened.wait_finished;
  entry->session_handle = session_handle;
  entry->receiver = std::move(items);
  if (sender) {
    entry->request_sender = std::move(sender);
    entry->max_request_chunks = kRequestBudget;
    // The budget left is 4096 minus the initial count. bidi_stream_open refuses counts over 4096
    // before this point, so the subtraction cannot wrap.
    entry->remaining_request_chunks.store(kRequestBudget - initial_count);
  }
  entry->send_timeout_ms = kSendTimeoutMs;
  const auto handle = register_stream(std::move(entry), session.closed);
  if (!handle) {
    // Closed while the call opened, after its streams were swept: this one is stopped here, and
    // waited for while the session still holds its channel.
    opened.abort();
    opened.wait_finished();
    return Answer::failure(session_not_found_text(session_handle));
  }
  return with_ok_true({{"path", request.text("path").value_or("")}, {"stream_handle", *handle}});
}

// Gives back a reserved unit of the request budget.
void give_back(StreamEntry& entry) { entry.remaining_request_chunks.fetch_add(1); }

// On failure, compare_exchange_weak reloads `left` with the current value, so concurrent sends
// retry against fresh counts. The loop stops at 0, so the count never goes below zero.
bool reserve(StreamEntry& entry) {
  auto left = entry.remaining_request_chunks.load();
  while (left > 0) {
    if (entry.remaining_request_chunks.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

// The single request is queued in the plan, and no sender is passed. bidi_stream_send on this
// handle therefore fails with "not a bidi stream".
Answer server_stream_open(const BridgeSession& session, SessionHandle session_handle,
                          const records::Record& request) {
  auto path = normalize_grpc_path(request.text("path").value_or(""));
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  auto bytes = decode_base64_standard(request.text("request_base64").value_or(""));
  if (!bytes.ok()) return Answer::failure("invalid request_base64: " + bytes.error());
  CallPlan plan = stream_plan(std::move(path.value()), request, "server-stream setup timeout",
                              "stream chunk receive timeout");
  plan.requests.push_back(std::move(bytes.value()));
  return open_and_register(session, session_handle, request, std::move(plan), std::nullopt, 0,
                           "grpc server-stream open failed: ", "stream error: ");
}

Answer bidi_stream_open(const BridgeSession& session, SessionHandle session_handle,
                        const records::Record& request) {
  auto path = normalize_grpc_path(request.text("path").value_or(""));
  if (!path.ok()) return Answer::failure(std::move(path.error()));
  const auto first = request.text("request_base64");
  const auto rest = request.text_list("request_chunks_base64").value_or(std::vector<std::string>{});
  // request_base64 counts as one chunk whenever it is present. The total is checked before
  // anything is decoded, so request_base64 plus 4096 listed chunks makes 4097 and is refused.
  const std::uint64_t count = (first ? 1 : 0) + rest.size();
  if (count > kRequestBudget) {
    return Answer::failure("initial bidi request chunk count " + std::to_string(count) +
                           " exceeds max_request_chunks " + std::to_string(kRequestBudget));
  }
  CallPlan plan = stream_plan(std::move(path.value()), request, "bidi-stream setup timeout",
                              "bidi-stream chunk receive timeout");
  // request_base64 is sent first, followed by the listed chunks in their order.
  if (first) {
    auto bytes = decode_base64_standard(*first);
    if (!bytes.ok()) return Answer::failure("invalid request_base64: " + bytes.error());
    plan.requests.push_back(std::move(bytes.value()));
  }
  auto chunks = decode_request_chunks(rest, kRequestBudget);
  if (!chunks.ok()) return Answer::failure(std::move(chunks.error()));
  for (auto& chunk : chunks.value()) plan.requests.push_back(std::move(chunk));

  // The plan and the sender share this queue, whose capacity comes from request_buffer_size. What
  // bidi_stream_send puts in it follows the initial requests.
  auto queue = std::make_shared<BoundedChannel<std::string>>(
      buffer_size(request.unsigned_int("request_buffer_size")));
  plan.request_queue = queue;
  auto sender = std::make_shared<ChannelSender<std::string>>(std::move(queue));
  return open_and_register(session, session_handle, request, std::move(plan), std::move(sender),
                           count, "grpc bidi-stream open failed: ", "bidi-stream error: ");
}

Answer stream_next(StreamHandle handle, std::uint64_t wait_ms) {
  auto found = stream_for_handle(handle);
  if (!found.ok()) return Answer::failure(std::move(found.error()));
  auto& entry = *found.value();
  // An entry already marked done answers done once more and is removed, whatever is still queued.
  if (entry.done.load()) {
    (void)remove_stream(handle);
    return with_ok_true({{"done", true}});
  }
  // The receiver lock lets only one stream_next at a time wait on the same handle.
  auto receiving = entry.receiver_lock.lock();
  if (!receiving) return Answer::failure("stream receiver lock poisoned");
  auto received = entry.receiver->receive(wait_duration(wait_ms));
  if (received.item) {
    if (auto* chunk = std::get_if<StreamChunk>(&*received.item)) {
      return with_ok_true({{"chunk_base64", encode_base64_standard(chunk->bytes)},
                           {"chunk_bytes", chunk->bytes.size()},
                           {"done", false}});
    }
    // A failure ends the stream. The entry is marked done, so any caller already holding it sees
    // the end, and it is removed before the failure text is returned.
    entry.done.store(true);
    (void)remove_stream(handle);
    return Answer::failure(std::move(std::get<StreamFailure>(*received.item).text));
  }
  if (received.ended) {
    entry.done.store(true);
    (void)remove_stream(handle);
    return with_ok_true({{"done", true}});
  }
  // Neither an item nor the end arrived within the wait; the stream stays open and the answer only
  // reports the timeout.
  return with_ok_true({{"done", false}, {"timeout", true}});
}

Answer bidi_stream_send(StreamHandle handle, const records::Record& request) {
  auto found = stream_for_handle(handle);
  if (!found.ok()) return Answer::failure(std::move(found.error()));
  auto& entry = *found.value();
  // done=true closes the request side; request_stream_closed reports what take_stream_sender
  // returned, and nothing is sent.
  if (request.boolean("done").value_or(false)) {
    auto taken = take_stream_sender(entry);
    if (!taken.ok()) return Answer::failure(std::move(taken.error()));
    return with_ok_true(
        {{"done", true}, {"request_stream_closed", taken.value()}, {"sent", false}});
  }
  const std::string chunk = request.text("chunk_base64").value_or("");
  if (chunk.empty()) return Answer::failure("chunk_base64 is required when done is false");
  auto cloned = clone_stream_sender(entry);
  if (!cloned.ok()) return Answer::failure(std::move(cloned.error()));
  if (!cloned.value()) return Answer::failure("stream handle is not a bidi stream (no sender)");
  RequestSender sender = std::move(*cloned.value());
  // Decoding comes after the sender check and before the reservation, so a bad chunk costs no
  // budget.
  auto bytes = decode_base64_standard(chunk);
  if (!bytes.ok()) return Answer::failure("invalid chunk_base64: " + bytes.error());
  if (!reserve(entry)) {
    return Answer::failure("bidi-stream request chunk count exceeds max_request_chunks " +
                           std::to_string(entry.max_request_chunks));
  }
  BoundedChannel<std::string>::SendResult sent;
  {
    // The send runs under the session gate, so it waits behind any raw call in progress. It then
    // blocks for up to 30 s while the queue is full.
    auto gate = entry.gate->lock();
    if (!gate) {
      give_back(entry);
      return Answer::failure("stream runtime gate lock poisoned");
    }
    sent = sender->channel().send(std::move(bytes.value()), wait_duration(entry.send_timeout_ms));
  }
  // Every outcome other than sent returns the reserved unit: with 10 left, the reservation makes
  // 9, and a timeout or closed queue restores 10.
  switch (sent) {
    case BoundedChannel<std::string>::SendResult::sent:
      return with_ok_true(
          {{"remaining_request_chunks", entry.remaining_request_chunks.load()}, {"sent", true}});
    case BoundedChannel<std::string>::SendResult::timed_out:
      give_back(entry);
      return Answer::failure("bidi-stream send timeout after " +
                             std::to_string(entry.send_timeout_ms) + " ms");
    case BoundedChannel<std::string>::SendResult::closed:
      break;
  }
  give_back(entry);
  return with_ok_true({{"request_stream_closed", true}, {"sent", false}});
}

Answer stream_close(StreamHandle handle) {
  auto removed = remove_stream(handle);
  if (!removed.ok()) return Answer::failure(std::move(removed.error()));
  // removed is passed through exactly as remove_stream gave it.
  return with_ok_true({{"removed", removed.value()}});
}

}  // namespace quor::bridge::raw
