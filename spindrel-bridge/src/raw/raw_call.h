#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_channel.h"
#include "common/session_calls.h"
#include "common/stream_registry.h"

namespace grpc {
class Channel;
}

namespace quor::bridge::raw {

// How a call ended when it did not succeed: the server's or the client's status, or one the
// bridge made itself (a time limit, a refused metadata key).
struct CallStatus {
  int code = 0;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;

  // "status: <Name>, message: \"…\", details: [...], metadata: MetadataMap { headers: {...} }"
  std::string text() const;
};

// A time limit in milliseconds; absent means none (a value no clock can represent).
using TimeLimit = std::optional<std::chrono::milliseconds>;
TimeLimit time_limit_from_ms(std::uint64_t ms);

// What one raw call sends and how long it may take. Every call shape is one bidirectional
// call on the wire, so one reactor serves them all.
struct CallPlan {
  std::string path;
  std::map<std::string, std::string> headers;
  std::vector<std::string> requests;  // sent first, in order
  // Further requests (an open bidirectional handle); without it the request side closes after
  // `requests`.
  std::shared_ptr<BoundedChannel<std::string>> request_queue;
  // The first window covers the whole call when `reply_window_text` is empty, else only the
  // setup (until the response headers); each reply then gets a fresh `reply_window`.
  TimeLimit first_window;
  std::string first_window_text;
  TimeLimit reply_window;
  std::string reply_window_text;
  // Checks each reply, and may rewrite it, before it is kept or handed on; a returned text
  // refuses the reply and ends the call with status Internal carrying that text.
  std::function<std::optional<std::string>(std::string&)> reshape_reply;
  // The session's count of this call, let go only after the call's context (and its hold on the
  // channel) is gone; a pumped call also registers with it how the session's close stops it.
  std::shared_ptr<SessionCalls::Ticket> ticket;
};

// Sends the plan and collects replies: `single` keeps the one reply of a unary or
// client-streaming call; otherwise at most `max_replies` are kept and a further one stops the
// call as truncated.
struct Collected {
  std::optional<CallStatus> failure;
  std::vector<std::string> replies;
  bool truncated = false;
};
Collected run_collecting_call(const std::shared_ptr<grpc::Channel>& channel, CallPlan plan,
                              bool single, std::uint64_t max_replies);

// Opens the plan's call and, once the runtime has answered with its headers, leaves it
// running: each reply goes into `items` (the reactor stops reading while the channel is full,
// and the per-reply window does not run meanwhile); the end closes the channel, a failure or
// a failed call hands one StreamFailure first (its text made by `failure_text`), and so does an
// expired reply window (its text `reply_window_text`).
struct OpenedPump {
  std::optional<CallStatus> failure;    // the call did not open
  std::function<void()> abort;          // cancels the call and drops what waits for the host
  std::function<void()> wait_finished;  // waits (a few seconds at most) for the call's end
};
OpenedPump open_pumped_call(const std::shared_ptr<grpc::Channel>& channel, CallPlan plan,
                            std::shared_ptr<ItemChannel> items,
                            std::function<std::string(const CallStatus&)> failure_text);

}  // namespace quor::bridge::raw
