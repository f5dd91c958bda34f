#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/poison_mutex.h"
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
// serialises its operations. Members are torn down in this order.
struct BridgeSession {
  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<grpc::Channel> channel;
  std::string session_id;
  std::shared_ptr<PoisonMutex> gate;
};

// Connects to the endpoint of a SpindrelOpenRequest and files the session under a new handle.
Expected<SessionHandle> open_session(const records::Record& request);
Expected<std::shared_ptr<BridgeSession>> session_for_handle(SessionHandle handle);
// Removes the session and its streams; false when the handle names no open session.
Expected<bool> close_session(SessionHandle handle);

// The client of one operation on a session: its calls name the session id as principal.
inline sdk::SdkClient sdk_client_for_session(const BridgeSession& session) {
  return sdk::sdk_client_for_caller(session.channel, session.session_id);
}

}  // namespace quor::bridge
