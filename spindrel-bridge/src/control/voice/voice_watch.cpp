// The two event watches: no session gate; each drives its own stream from the calling thread
// and collects events for a bounded time.
#include <algorithm>
#include <chrono>
#include <utility>

#include "control/voice/voice_call.h"
#include "control/voice/voice_operations.h"
#include "infra/server_stream.h"
#include "quor/v1/voice.pb.h"

namespace quor::bridge::voice {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// Absent max_events and timeout_ms fall back to 256 events and 1500 ms; values that are given are
// clamped into [1, 8192] events and [50, 60000] ms.
constexpr std::uint64_t kDefaultMaxEvents = 256;
constexpr std::uint64_t kMostEvents = 8192;
constexpr std::int64_t kDefaultTimeoutMs = 1500;
constexpr std::int64_t kShortestTimeoutMs = 50;
constexpr std::int64_t kLongestTimeoutMs = 60000;

// The bounds one watch collects under; from_sequence is also echoed back in the answer.
struct WatchLimits {
  std::uint64_t from_sequence = 0;
  std::uint64_t max_events = kDefaultMaxEvents;
  std::int64_t timeout_ms = kDefaultTimeoutMs;
};

// Examples: max_events 0 becomes 1 and 10000 becomes 8192; timeout_ms 10 becomes 50 and 120000
// becomes 60000. from_sequence is not clamped and defaults to 0.
WatchLimits watch_limits(const records::Record& request) {
  WatchLimits limits;
  limits.from_sequence = request.unsigned_int("from_sequence").value_or(0);
  if (auto max_events = request.unsigned_int("max_events")) {
    limits.max_events = std::clamp<std::uint64_t>(*max_events, 1, kMostEvents);
  }
  if (auto timeout = request.signed_int("timeout_ms")) {
    limits.timeout_ms = std::clamp(*timeout, kShortestTimeoutMs, kLongestTimeoutMs);
  }
  return limits;
}

// Reads items until a terminal one, the end of the stream, the deadline or max_events; a
// failed stream drops what was collected.
template <class Item, class View>
OperationResult collect_voice_events(std::string_view label, sdk::TypedServerStream& stream,
                                     View view, const WatchLimits& limits) {
  // The deadline is fixed once, so timeout_ms bounds the whole watch, not each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  json events = json::array();
  std::uint64_t last_sequence = limits.from_sequence;
  bool reached_terminal = false;
  bool stream_closed = false;
  bool timed_out = false;
  while (true) {
    // Checked before every read, so a stream that keeps delivering items still stops at the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    Item item;
    std::string failure;
    // failure is read only when next reports failed.
    auto next = stream.next(item, deadline, failure);
    if (next == sdk::TypedServerStream::Next::timed_out) {
      timed_out = true;
      break;
    }
    if (next == sdk::TypedServerStream::Next::closed) {
      stream_closed = true;
      break;
    }
    if (next == sdk::TypedServerStream::Next::failed) {
      return OperationResult::failure(std::string(label) + " stream error: " + failure);
    }
    // last_sequence keeps from_sequence when no item arrives.
    last_sequence = item.sequence();
    reached_terminal = item.terminal();
    events.push_back(view(item));
    // A terminal item ends the watch even when fewer than max_events have been collected.
    if (reached_terminal || events.size() >= limits.max_events) break;
  }
  // Only a stop at max_events counts: with max_events 2 and two non-terminal items, truncated is
  // true; if the second item were terminal, it would be false.
  bool truncated = events.size() >= limits.max_events && !reached_terminal && !stream_closed;
  json answer = {{"count", events.size()},         {"from_sequence", limits.from_sequence},
                 {"last_sequence", last_sequence}, {"reached_terminal", reached_terminal},
                 {"stream_closed", stream_closed}, {"timed_out", timed_out},
                 {"truncated", truncated}};
  answer["events"] = std::move(events);
  return with_ok_true(std::move(answer));
}

// collector prefixes stream error text; sdk_name names the method when opening fails.
struct WatchMethod {
  std::string_view label;
  std::string_view path;
  std::string_view sdk_name;
  std::string_view collector;
};

template <class Item, class Request, class View>
OperationResult run_watch(const BridgeSession& session, const WatchMethod& method,
                          const std::string& tenant_id, Request request, const WatchLimits& limits,
                          View view) {
  auto client = sdk_client_for_session(session);
  *request.mutable_envelope() = sdk::sdk_call_context(client, method.label, tenant_id);
  sdk::TypedServerStream stream;
  // open returns failure text, or nothing on success; when it fails, no events are read.
  if (auto failure = stream.open(client, method.path, request)) {
    return OperationResult::failure("sdk " + std::string(method.sdk_name) + " failed: " + *failure);
  }
  return collect_voice_events<Item>(method.collector, stream, view, limits);
}

constexpr WatchMethod kWatchCall{"sdk-voice-watch-call-events", "/quor.v1.Voice/WatchCallEvents",
                                 "watch_voice_call_events", "voice watch_call_events"};
constexpr WatchMethod kWatchTransport{
    "sdk-voice-watch-transport-events", "/quor.v1.Voice/WatchTransportEvents",
    "watch_voice_transport_events", "voice watch_transport_events"};

}  // namespace

OperationResult watch_call_events(const records::Record& request, const BridgeSession& session) {
  // Call watches need only tenant_id and call_id.
  auto ids = required_texts(request, {"tenant_id", "call_id"});
  if (!ids.ok()) return failed(ids);
  WatchLimits limits = watch_limits(request);
  v1::WatchCallEventsRequest message;
  message.set_call_id(ids.value()[1]);
  // The server is asked to start from from_sequence, and the collector reports that same value as
  // from_sequence in the answer.
  message.set_from_sequence(static_cast<std::int64_t>(limits.from_sequence));
  return run_watch<v1::CallEvent>(session, kWatchCall, ids.value()[0], std::move(message), limits,
                                  voice_call_event_json);
}

OperationResult watch_transport_events(const records::Record& request,
                                       const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id", "transport_session_id"});
  if (!ids.ok()) return failed(ids);
  WatchLimits limits = watch_limits(request);
  v1::WatchTransportEventsRequest message;
  message.set_call_id(ids.value()[1]);
  // Transport watches also send the transport_session_id, read as the third required id.
  message.set_transport_session_id(ids.value()[2]);
  message.set_from_sequence(static_cast<std::int64_t>(limits.from_sequence));
  return run_watch<v1::VoiceTransportEvent>(session, kWatchTransport, ids.value()[0],
                                            std::move(message), limits, voice_transport_event_json);
}

}  // namespace quor::bridge::voice
