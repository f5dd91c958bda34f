/*
 * Opens a streamed tool call for a session and files it under a stream handle. The request is
 * checked outside the gate. Under the gate, the code checks that the session is still open,
 * reserves a stream slot, waits for the service and builds the request message. It hands that
 * message to a pumped raw call, whose chunks are re-encoded into a bounded channel. The filled
 * slot gives the pump's abort and wait functions to the stream entry, and a session closed at any
 * point on the way ends the open with the session-not-found text.
 */
#include "control/capability/mcp_tool_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/result_envelope.h"
#include "control/capability/mcp_tools.h"
#include "infra/calls.h"
#include "infra/codec.h"
#include "quor/v1/interop.pb.h"
#include "raw/raw_call.h"
#include "raw/raw_frame.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;

constexpr std::string_view kLabel = "sdk-call-mcp-stream";
constexpr const char* kPath = "/quor.v1.Interop/CallMCPToolStream";
// The per-session limit checked by reserve_stream_slot.
constexpr std::size_t kStreamsPerSession = 16;
// Capacity of the channel between the pump and the readers of stream_next.
constexpr std::uint64_t kChannelCapacity = 64;
// Cap on the setup window only; each chunk still gets the full timeout.
constexpr std::uint64_t kMaxSetupBudgetMs = 30000;
// Send timeout stored in each stream entry.
constexpr std::uint64_t kSendTimeoutMs = 30000;

// Rounds milliseconds up to whole seconds and clamps the result to int32 range for the message
// field: 1500 ms gives 2, 1000 gives 1 and 0 gives 0.
std::int32_t timeout_seconds(std::uint64_t timeout_ms) {
  const std::uint64_t seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

std::string tool_text(const std::string& tool_name, std::string_view rest) {
  return "mcp tool '" + tool_name + "' " + std::string(rest);
}

}  // namespace

OperationResult call_mcp_tool_stream_open(const records::Record& request,
                                          const BridgeSession& session,
                                          SessionHandle session_handle) {
  auto ids = required_texts(request, {"tenant_id", "tool_name"});
  if (!ids.ok()) return failed(ids);
  const std::string& tenant_id = ids.value()[0];
  const std::string tool_name = ids.value()[1];
  auto arguments =
      encode_mcp_arguments(request.text("arguments_base64"), request.json("arguments_json"));
  if (!arguments.ok()) return failed(arguments);
  const auto target_node_id = optional_trimmed(request, "target_node_id");
  const std::uint64_t timeout_ms = raw::effective_timeout_ms(request.unsigned_int("timeout_ms"));

  return run_gated(session, [&]() -> OperationResult {
    // Closed while this open waited for the gate: its streams are gone, and this one never starts.
    if (session.closed.load())
      return OperationResult::failure(session_not_found_text(session_handle));
    // Reserved under the gate before any network work, so a full session fails fast; the slot
    // holds no value when the limit is reached.
    auto slot = reserve_stream_slot(session_handle, kStreamsPerSession);
    if (!slot.ok()) return failed(slot);
    if (!slot.value()) {
      return OperationResult::failure("mcp tool stream limit exceeded for session " +
                                      std::to_string(session_handle) + ": max " +
                                      std::to_string(kStreamsPerSession) + " open streams");
    }
    const std::string open_failed = tool_text(tool_name, "stream open failed: ");
    if (auto not_ready = sdk::wait_service_ready(*session.channel)) {
      return OperationResult::failure(open_failed + *not_ready);
    }

    auto client = sdk_client_for_session(session);
    v1::CallMcpToolRequest message;
    *message.mutable_envelope() = sdk::sdk_call_context(client, kLabel, tenant_id);
    message.set_tool_name(tool_name);
    message.set_arguments(std::move(arguments.value()));
    if (target_node_id) {
      v1::InvocationTarget& target = *message.mutable_target();
      target.set_strategy(kPinnedStrategy);
      target.set_node_id(*target_node_id);
      target.mutable_mcp_tool()->set_tool_name(tool_name);
    }
    message.set_timeout_seconds(timeout_seconds(timeout_ms));

    raw::CallPlan plan;
    // A null ticket means the session's call registry no longer takes calls, which is treated as a
    // closed session.
    plan.ticket = session.calls->enter();
    if (!plan.ticket) return OperationResult::failure(session_not_found_text(session_handle));
    plan.path = kPath;
    plan.requests.push_back(sdk::encode_request(message));
    // Example: a timeout_ms of 60000 gives a 30000 ms setup window and a 60000 ms window for each
    // chunk.
    plan.first_window = raw::time_limit_from_ms(std::min(timeout_ms, kMaxSetupBudgetMs));
    // The budget shown is the host's timeout, also when the setup window was capped.
    plan.first_window_text =
        tool_text(tool_name, "stream setup timeout (budget=" + std::to_string(timeout_ms) + "ms)");
    plan.reply_window = raw::time_limit_from_ms(timeout_ms);
    plan.reply_window_text = tool_text(tool_name, "stream chunk timeout");
    // Each chunk passes our decoder and travels re-encoded: fields our schema does not know are
    // not carried, and a chunk that does not decode ends the stream with its decode text.
    plan.reshape_reply = [](std::string& bytes) -> std::optional<std::string> {
      v1::McpToolStreamChunk chunk;
      if (auto failure = sdk::decode_reply(bytes, chunk)) return failure;
      bytes = chunk.SerializeAsString();
      return std::nullopt;
    };
    // Copied because plan is moved into the call below, and the failure is compared with this
    // text.
    const std::string setup_timeout = plan.first_window_text;

    auto items = std::make_shared<ItemChannel>(kChannelCapacity);
    raw::OpenedPump opened = raw::open_pumped_call(
        session.channel, std::move(plan), items,
        [prefix = tool_text(tool_name, "stream error: ")](const raw::CallStatus& status) {
          return prefix + status.text();
        });
    if (opened.failure) {
      // A setup timeout keeps its own text without the "stream open failed" prefix; every other
      // failure gets that prefix.
      if (opened.failure->message == setup_timeout) return OperationResult::failure(setup_timeout);
      return OperationResult::failure(open_failed + opened.failure->text());
    }

    // The entry carries the runtime, the gate and the pump controls, so the stream can be read,
    // aborted and waited for after this call returns.
    auto entry = std::make_shared<StreamEntry>();
    entry->runtime = session.runtime;
    entry->gate = session.gate;
    entry->abort_pump = opened.abort;
    entry->wait_pump_finished = opened.wait_finished;
    entry->session_handle = session_handle;
    entry->receiver = std::move(items);
    entry->send_timeout_ms = kSendTimeoutMs;
    // Read before fill, which takes the entry.
    const StreamHandle handle = slot.value()->handle();
    if (!slot.value()->fill(std::move(entry), session.closed)) {
      // The session was closed while the call opened: its streams are gone, this one too, and
      // it is waited for while the session still holds its channel.
      opened.abort();
      opened.wait_finished();
      return OperationResult::failure(session_not_found_text(session_handle));
    }
    return with_ok_true({{"stream_handle", handle}, {"tool_name", tool_name}});
  });
}

}  // namespace quor::bridge::capability
