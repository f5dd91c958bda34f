#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/poison_mutex.h"
#include "common/session_calls.h"
#include "common/session_runtime.h"
#include "common/stream_registry.h"
#include "infra/call_context.h"

namespace grpc {
class Channel;
}

namespace quor::bridge {

namespace records {
class Record;
}

// One open session: its runtime, its channel to the endpoint, its id and the gate that
// serialises its operations. Torn down by its last holder: its streams' calls are stopped and
// waited for, then the runtime stops and the channel goes.
struct BridgeSession {
  BridgeSession() = default;
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;
  ~BridgeSession();

  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<grpc::Channel> channel;
  std::string session_id;
  std::shared_ptr<PoisonMutex> gate;
  // Set by close_session before it sweeps the session's streams; checked where a stream is filed.
  std::atomic<bool> closed{false};
  // The session's stream calls, which outlive the operations that open them.
  std::shared_ptr<SessionCalls> calls = std::make_shared<SessionCalls>();
};

// Connects to the endpoint of a SpindrelOpenRequest and files the session under a new handle.
Expected<SessionHandle> open_session(const records::Record& request);
Expected<std::shared_ptr<BridgeSession>> session_for_handle(SessionHandle handle);
// Removes the session and its streams; false when the handle names no open session.
Expected<bool> close_session(SessionHandle handle);
// "spindrel session handle not found: <handle>": also the answer of a stream open whose session
// was closed while it waited for the gate or opened its call.
std::string session_not_found_text(SessionHandle handle);

// The client of one operation on a session: its calls name the session id as principal.
inline sdk::SdkClient sdk_client_for_session(const BridgeSession& session) {
  return sdk::sdk_client_for_caller(session.channel, session.session_id);
}

}  // namespace quor::bridge
